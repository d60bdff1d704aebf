// The page: each run of patch or mkpatch happens in a worker of its own, on
// the user's files, which the programs read in place. A set of patch files
// runs one program after another, each on the file as the one before left
// it. Everything shown is set as text, never as HTML.

import {
  SetError, inSetOrder, joinBytes, linkFor, setFromFragment, setFromQuery,
} from './patch_set.js';

const MOST_VERSIONS = 8;  // as many pairs as one run of mkpatch takes

const $ = (id) => document.getElementById(id);

// Runs one program with its command line's words on the given files
// ({ name, file }). `onProgress` hears how far the reading has got, as a
// fraction of the largest file. Gives the worker's report, and a way to
// abandon the run.
function run(program, words, inputs, onProgress) {
  const worker = new Worker('worker.js');
  const largest = Math.max(1, ...inputs.map((input) => input.file.size));
  const finished = new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => {
      if (data.type === 'progress') {
        if (onProgress) onProgress(Math.min(1, data.position / largest));
        return;
      }
      worker.terminate();
      resolve(data);
    };
    worker.onerror = (event) => {
      worker.terminate();
      reject(new Error(event.message || 'the run stopped'));
    };
  });
  worker.postMessage({ program, words, inputs });
  return { finished, cancel: () => worker.terminate() };
}

// The run's output as the command line shows it: standard output and
// standard error in the order they were written.
function outputText(result) {
  return new TextDecoder().decode(joinBytes(result.output.map((chunk) => chunk.bytes)));
}

// Each file runs under its own name, or, where two share one, under a
// folder named for its part in the run: "original/hello.exe".
function named(entries) {
  const count = new Map();
  for (const { file } of entries) count.set(file.name, (count.get(file.name) || 0) + 1);
  return entries.map(({ role, file }) => ({
    name: count.get(file.name) > 1 ? `${role}/${file.name}` : file.name,
    file,
  }));
}

const hex4 = (word) => word.toString(16).padStart(4, '0');

function show(element, visible) {
  element.hidden = !visible;
}

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

// Files dropped on a field go into its input, as if picked; a field that
// stands in for an input names it (data-for).
function acceptDrops(drop) {
  const input = drop.querySelector('input[type=file]') || $(drop.dataset.for);
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const files = [...event.dataTransfer.files].slice(0, input.multiple ? undefined : 1);
    if (files.length === 0) return;
    putFiles(input, files);
  });
}

function putFiles(input, files) {
  const picked = new DataTransfer();
  for (const file of files) picked.items.add(file);
  input.files = picked.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

function downloadLink(link, blob, name) {
  forgetDownload(link);
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.textContent = `Download ${name}`;
}

function forgetDownload(link) {
  if (link.href.startsWith('blob:')) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
}

// "Link to this patch" with its copy button, in each place that shows one.
function makeShare(share) {
  share.append($('share-template').content.cloneNode(true));
  share.querySelector('button').addEventListener('click', () => copyLink(share));
}

// Hides the link, and any link still being made for an earlier choice.
function hideLink(share) {
  share.asked = (share.asked || 0) + 1;
  show(share, false);
}

// A link to this page that carries `files`, shown in `share`, or why there
// can be none. A later choice's link wins, whichever is made first.
async function showLink(share, files) {
  hideLink(share);
  const link = share.querySelector('a');
  const why = share.querySelector('.why');
  const asked = share.asked;
  try {
    const carried = await Promise.all(files.map(async (file) => ({
      name: file.name, bytes: new Uint8Array(await file.arrayBuffer()),
    })));
    const address = await linkFor(carried, location.href);
    if (share.asked !== asked) return;
    link.href = address;
    show(link, true);
    show(share.querySelector('button'), true);
    why.textContent = '';
  } catch (error) {
    if (share.asked !== asked) return;
    show(link, false);
    show(share.querySelector('button'), false);
    why.textContent = error instanceof SetError ? error.message : `No link: ${error.message}`;
  }
  show(share, true);
}

async function copyLink(share) {
  const status = share.querySelector('.copied');
  try {
    await navigator.clipboard.writeText(share.querySelector('a').href);
    status.textContent = 'Copied.';
  } catch {
    status.textContent = 'This browser did not let the page copy: copy the link itself instead.';
  }
}

// ---------------------------------------------------------------------------
// Apply a patch

const apply = {
  section: $('apply-heading').closest('section'),
  target: $('apply-target'),
  patch: $('apply-patch'),
  patchField: $('apply-patch').closest('.drop'),
  chosen: $('apply-set'),
  chosenNames: $('apply-set-names'),
  clear: $('apply-set-clear'),
  notice: $('apply-notice'),
  example: $('apply-example'),
  button: $('apply-button'),
  findings: $('apply-findings'),
  progress: $('apply-progress'),
  result: $('apply-result'),
  reports: $('apply-reports'),
  outcome: $('apply-outcome'),
  download: $('apply-download'),
  share: $('apply-share'),
  set: [],        // the patch files, in the order they are applied
  choice: 0,      // counts the choices of files, so that a run knows its own
  check: null,
  running: false,
};

// The set comes from the field, or is given (listed in its place, with a
// way back to the field).
function chooseSet(files, given) {
  apply.set = inSetOrder(files);
  const listed = given && apply.set.length > 0;
  // A given set takes the field's place, and its files.
  if (given) apply.patch.value = '';
  show(apply.patchField, !listed);
  show(apply.chosen, listed);
  apply.chosenNames.replaceChildren(...apply.set.map((file) => element('li', '', file.name)));
  if (apply.set.length > 0) showLink(apply.share, apply.set); else hideLink(apply.share);
  filesChanged();
}

function clearSet() {
  apply.patch.value = '';
  chooseSet([], false);
  apply.patch.focus();
}

// A line over the section: `kind` is '' or 'trouble'.
function say(kind, text) {
  apply.notice.textContent = text;
  apply.notice.className = `notice ${kind}`.trim();
  show(apply.notice, Boolean(text));
}

// Whatever was shown for other files goes when a file changes, and so
// does what a run under way would show.
function filesChanged() {
  apply.choice += 1;
  show(apply.result, false);
  forgetDownload(apply.download);
  show(apply.download, false);
  apply.reports.replaceChildren();
  apply.outcome.textContent = '';
  apply.button.disabled = !ready();
  checkSet();
}

function ready() {
  return apply.target.files.length > 0 && apply.set.length > 0;
}

// One run's place in the findings or the reports: its patch file's name
// over what the run printed.
function runItem(list, name, text, kind) {
  const item = element('div', `run ${kind || ''}`.trim());
  const heading = element('h4', '', name);
  const body = element('output', 'report', text);
  heading.id = `${list.id}-${list.querySelectorAll('.run').length + 1}`;
  body.setAttribute('aria-labelledby', heading.id);
  body.tabIndex = 0;  // a long line scrolls, by keyboard too
  item.append(heading, body);
  list.append(item);
  return item;
}

// Runs patch on `target` with one patch file: the run's result, and the
// file as it left it where it completed. `owner`, where given, can cancel
// the run.
async function applyOne(target, patch, onProgress, owner) {
  const inputs = named([{ role: 'file', file: target }, { role: 'patch', file: patch }]);
  const ran = run('patch', [inputs[0].name, inputs[1].name], inputs, onProgress);
  if (owner) owner.cancel = ran.cancel;
  const result = await ran.finished;
  const written = result.written.find((file) => file.input === 0);
  const completed = result.status === 0;
  return {
    result,
    written,
    file: !completed ? null
      : written ? new File([written.blob], target.name, { type: 'application/octet-stream' }) : target,
  };
}

// As soon as the file and the set are there: what each patch file will
// really do to the file as the ones before it leave it, from mkpatch
// --check. A new choice of files drops a check under way.
async function checkSet() {
  const check = { cancelled: false, cancel: null };
  if (apply.check) {
    apply.check.cancelled = true;
    if (apply.check.cancel) apply.check.cancel();
  }
  apply.check = check;
  show(apply.findings, ready());
  apply.findings.replaceChildren();
  if (!ready()) return;
  const status = element('p', 'checking', 'Checking what the patch will do...');
  apply.findings.append(status);
  let target = apply.target.files[0];
  try {
    for (const [i, patch] of apply.set.entries()) {
      const label = apply.set.length > 1 ? `Checking ${patch.name}...` : 'Checking what the patch will do...';
      status.textContent = label;
      const inputs = named([{ role: 'file', file: target }, { role: 'patch', file: patch }]);
      const ran = run('mkpatch', ['--check', inputs[1].name, inputs[0].name], inputs,
          (done) => { status.textContent = `${label} ${Math.floor(done * 100)}%`; });
      check.cancel = ran.cancel;
      const result = await ran.finished;
      if (check.cancelled) return;
      const item = runItem(apply.findings, patch.name, outputText(result),
          result.status === 0 ? 'clean' : 'suspect');
      apply.findings.append(status);
      if (i + 1 === apply.set.length) break;
      status.textContent = `Applying ${patch.name} to check the next...`;
      const applied = await applyOne(target, patch, null, check);
      if (check.cancelled) return;
      if (!applied.file) {
        item.append(element('p', 'stops',
            `${patch.name} does not apply to this file: the set stops here, and the files ` +
            'after it are not checked.'));
        break;
      }
      target = applied.file;
    }
    status.remove();
  } catch (error) {
    if (!check.cancelled) status.textContent = `The check stopped: ${error.message}`;
  }
}

// What the run did with the checksum word; only a DOS executable has one.
function checksumText(file) {
  if (!file.checksumWord) {
    return 'No DOS executable header: bytes 18 and 19 are left as they are.';
  }
  return `Checksum word at offset 18: ${hex4(file.before)} before, ${hex4(file.after)} after. ` +
      `Word sum of the bytes written: ${hex4(file.sumBefore)} before, ` +
      `${hex4(file.sumAfter)} after` +
      (file.sumBefore === file.sumAfter ? ': the file\'s word sum is kept.' : '.');
}

// Each patch file of the set on the file as the one before left it; the
// download only once every one has completed. The button stays where it is
// during a run, so that keyboard focus does too; a second press waits for
// the first run.
async function applySet() {
  if (apply.running) return;
  apply.running = true;
  const choice = apply.choice;
  const original = apply.target.files[0];
  const set = apply.set;
  show(apply.result, false);
  show(apply.download, false);
  apply.reports.replaceChildren();
  apply.outcome.textContent = '';
  apply.progress.value = 0;
  show(apply.progress, true);
  let target = original;
  try {
    for (const [i, patch] of set.entries()) {
      const applied = await applyOne(target, patch, (done) => {
        apply.progress.value = (i + done) / set.length;
      });
      if (apply.choice !== choice) break;
      const item = runItem(apply.reports, patch.name, outputText(applied.result));
      if (applied.written && applied.file) {
        item.append(element('p', 'checksum', checksumText(applied.written)));
      }
      if (!applied.file) {
        if (set.length > 1) {
          apply.outcome.textContent = `${patch.name} did not complete, so the set stops there ` +
              'and nothing is offered: your file is as it was.';
        }
        target = null;
        break;
      }
      target = applied.file;
    }
    if (target && apply.choice === choice) {
      downloadLink(apply.download, target, original.name);
      show(apply.download, true);
      if (set.length > 1) apply.outcome.textContent = `All ${set.length} patch files completed.`;
    }
  } catch (error) {
    apply.outcome.textContent = `The run stopped: ${error.message}`;
  }
  show(apply.progress, false);
  show(apply.result, apply.choice === choice);
  apply.running = false;
}

// The shipped example: hello.exe and the patch file that registers it.
async function loadExample() {
  try {
    const [program, patch] = await Promise.all(['hello.exe', 'register.pat'].map(async (name) => {
      const response = await fetch(`examples/${name}`);
      if (!response.ok) throw new Error(`${name}: the server answered ${response.status}`);
      return new File([await response.blob()], name);
    }));
    say('', '');
    putFiles(apply.target, [program]);
    chooseSet([patch], true);
  } catch (error) {
    say('trouble', `The example could not be loaded: ${error.message}.`);
  }
}

// A set that came with the page's address: in a link's fragment, or named
// by the page's author in its query.
async function loadGivenSet() {
  try {
    const given = await setFromFragment(location.hash) ?? await setFromQuery(location.search, location.href);
    if (!given) return;
    chooseSet(given.map(({ name, bytes }) => new File([bytes], name)), true);
    const count = given.length === 1 ? 'A patch file came' : `A set of ${given.length} patch files came`;
    say('', `${count} with this page's address. Pick the file to patch.`);
    apply.section.scrollIntoView();
  } catch (error) {
    chooseSet([], false);
    say('trouble', error instanceof SetError ? error.message : `Nothing was loaded: ${error.message}`);
  }
}

// ---------------------------------------------------------------------------
// Make a patch

const make = {
  pairs: $('make-pairs'),
  add: $('make-add'),
  button: $('make-button'),
  progress: $('make-progress'),
  result: $('make-result'),
  report: $('make-report'),
  summary: $('make-summary'),
  useSet: $('make-apply'),
  share: $('make-share'),
  files: $('make-files'),
  made: [],
  running: false,
};

function pairElements() {
  return [...make.pairs.querySelectorAll('.pair')];
}

// Labels say which version a field is for: "Original file", then
// "Original file 2", ...
function labelPairs() {
  pairElements().forEach((pair, i) => {
    const number = i === 0 ? '' : ` ${i + 1}`;
    pair.querySelector('legend').textContent = `Version ${i + 1}`;
    const [original, modified] = pair.querySelectorAll('input');
    const [originalLabel, modifiedLabel] = pair.querySelectorAll('label');
    original.id = `make-original-${i + 1}`;
    modified.id = `make-modified-${i + 1}`;
    originalLabel.htmlFor = original.id;
    modifiedLabel.htmlFor = modified.id;
    originalLabel.textContent = `Original file${number}`;
    modifiedLabel.textContent = `Modified file${number}`;
    show(pair.querySelector('.remove'), i > 0);
  });
  make.add.disabled = pairElements().length >= MOST_VERSIONS;
  makeFilesChanged();
}

function makeFilesChanged() {
  show(make.result, false);
  make.button.disabled = !pairElements().every((pair) =>
    [...pair.querySelectorAll('input')].every((input) => input.files.length > 0));
}

function addPair() {
  const pair = $('pair-template').content.firstElementChild.cloneNode(true);
  pair.querySelectorAll('.drop').forEach(acceptDrops);
  pair.querySelectorAll('input').forEach((input) =>
    input.addEventListener('change', makeFilesChanged));
  pair.querySelector('.remove').addEventListener('click', () => {
    pair.remove();
    labelPairs();
    make.add.focus();
  });
  make.pairs.append(pair);
  labelPairs();
  return pair;
}

// "hello.exe" gives "hello.pat", "HELLO.EXE" gives "HELLO.PAT": the case of
// the extension, or of the name where it has none.
function patchNameFor(name) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const cased = dot > 0 ? name.slice(dot + 1) : name;
  const upper = /[A-Z]/.test(cased) && !/[a-z]/.test(cased);
  return `${stem}.${upper ? 'PAT' : 'pat'}`;
}

function showMadeFile(made) {
  const item = element('div', 'made');
  const lines = element('pre', 'report', new TextDecoder().decode(made.bytes));
  const link = element('a', 'download');
  downloadLink(link, new Blob([made.bytes], { type: 'text/plain' }), made.name);
  item.append(element('h4', '', made.name), lines, link);
  make.files.append(item);
}

function madeSummary(count) {
  return count === 1
    ? 'The patch file is ready: download it below, apply it here, or hand it over as a link.'
    : `The ${count} patch files are ready, to be applied in order: download each below, ` +
      'apply the set here, or hand it over as a link.';
}

async function makePatch() {
  if (make.running) return;
  make.running = true;
  const entries = pairElements().flatMap((pair, i) => {
    const [original, modified] = pair.querySelectorAll('input');
    const number = i === 0 ? '' : `${i + 1}`;
    return [
      { role: `original${number}`, file: original.files[0] },
      { role: `modified${number}`, file: modified.files[0] },
    ];
  });
  const inputs = named(entries);
  const words = inputs.map((input) => input.name);
  words.splice(2, 0, patchNameFor(entries[0].file.name));
  show(make.result, false);
  for (const link of make.files.querySelectorAll('a')) forgetDownload(link);
  make.files.replaceChildren();
  make.made = [];
  show(make.progress, true);
  try {
    const result = await run('mkpatch', words, inputs).finished;
    make.report.textContent = outputText(result);
    if (result.status === 0) {
      make.made = inSetOrder(result.made.map((made) => new File([made.bytes], made.name)));
      result.made.forEach(showMadeFile);
    }
  } catch (error) {
    make.report.textContent = `The run stopped: ${error.message}`;
  }
  const count = make.made.length;
  make.summary.textContent = count > 0 ? madeSummary(count) : '';
  make.useSet.textContent = count === 1 ? 'Apply this patch' : 'Apply this set';
  show(make.summary, count > 0);
  show(make.useSet, count > 0);
  if (count > 0) await showLink(make.share, make.made); else hideLink(make.share);
  show(make.progress, false);
  show(make.result, true);
  make.running = false;
}

// The set just made, in "Apply a patch", with the first original as the
// file to patch where none is chosen there yet.
function useMadeSet() {
  if (apply.target.files.length === 0) {
    const original = make.pairs.querySelector('input.original');
    if (original.files.length > 0) putFiles(apply.target, [original.files[0]]);
  }
  chooseSet(make.made, true);
  say('', '');
  apply.section.scrollIntoView();
  apply.target.focus();
}

// ---------------------------------------------------------------------------

document.querySelectorAll('section .drop').forEach(acceptDrops);
apply.target.addEventListener('change', filesChanged);
apply.patch.addEventListener('change', () => chooseSet(apply.patch.files, false));
apply.clear.addEventListener('click', clearSet);
apply.example.addEventListener('click', loadExample);
apply.button.addEventListener('click', applySet);
for (const share of [apply.share, make.share]) makeShare(share);
make.add.addEventListener('click', () => addPair().querySelector('input').focus());
make.button.addEventListener('click', makePatch);
make.useSet.addEventListener('click', useMadeSet);
window.addEventListener('hashchange', loadGivenSet);
addPair();
loadGivenSet();

if ('serviceWorker' in navigator) {
  // Kept for use with no network; a new version takes over at the next load.
  const updating = Boolean(navigator.serviceWorker.controller);
  navigator.serviceWorker.register('sw.js').catch(() => {});
  navigator.serviceWorker.addEventListener('controllerchange', () => {
    if (updating) say('', 'A new version of this page is ready: reload the page to use it.');
  });
}
