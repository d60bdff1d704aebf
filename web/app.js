// The page: each run of patch or mkpatch happens in a worker of its own, on
// the user's files, which the programs read in place. Everything shown is
// set as text, never as HTML.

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
  const all = new Uint8Array(result.output.reduce((sum, chunk) => sum + chunk.bytes.length, 0));
  let at = 0;
  for (const { bytes } of result.output) {
    all.set(bytes, at);
    at += bytes.length;
  }
  return new TextDecoder().decode(all);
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

// Files dropped on a field go into its input, as if picked.
function acceptDrops(drop) {
  const input = drop.querySelector('input[type=file]');
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const [file] = event.dataTransfer.files;
    if (!file) return;
    const picked = new DataTransfer();
    picked.items.add(file);
    input.files = picked.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

function downloadLink(link, blob, name) {
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.textContent = `Download ${name}`;
}

// ---------------------------------------------------------------------------
// Apply a patch

const apply = {
  target: $('apply-target'),
  patch: $('apply-patch'),
  button: $('apply-button'),
  findings: $('apply-findings'),
  progress: $('apply-progress'),
  result: $('apply-result'),
  report: $('apply-report'),
  checksum: $('apply-checksum'),
  download: $('apply-download'),
  check: null,
  running: false,
};

function applyInputs() {
  return named([
    { role: 'file', file: apply.target.files[0] },
    { role: 'patch', file: apply.patch.files[0] },
  ]);
}

// As soon as both files are there: what the patch will really do to this
// file, from mkpatch --check.
async function checkPatch() {
  if (apply.check) apply.check.cancel();
  apply.check = null;
  const ready = apply.target.files.length > 0 && apply.patch.files.length > 0;
  apply.button.disabled = !ready;
  show(apply.findings, ready);
  if (!ready) return;
  const [target, patch] = applyInputs();
  apply.findings.className = 'findings';
  apply.findings.textContent = 'Checking what the patch will do...';
  const check = run('mkpatch', ['--check', patch.name, target.name], [target, patch],
      (done) => {
        apply.findings.textContent =
            `Checking what the patch will do... ${Math.floor(done * 100)}%`;
      });
  apply.check = check;
  try {
    const result = await check.finished;
    if (apply.check !== check) return;
    apply.findings.textContent = outputText(result);
    apply.findings.className = result.status === 0 ? 'findings clean' : 'findings suspect';
  } catch (error) {
    if (apply.check === check) apply.findings.textContent = `The check stopped: ${error.message}`;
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

// The button stays where it is during a run, so that keyboard focus does
// too; a second press waits for the first run.
async function applyPatch() {
  if (apply.running) return;
  apply.running = true;
  const [target, patch] = applyInputs();
  show(apply.result, false);
  show(apply.download, false);
  show(apply.checksum, false);
  apply.progress.value = 0;
  show(apply.progress, true);
  try {
    const result = await run('patch', [target.name, patch.name], [target, patch],
        (done) => { apply.progress.value = done; }).finished;
    apply.report.textContent = outputText(result);
    const file = result.written.find((written) => written.input === 0);
    if (result.status === 0 && file) {
      downloadLink(apply.download, file.blob, target.file.name);
      show(apply.download, true);
      apply.checksum.textContent = checksumText(file);
      show(apply.checksum, true);
    }
  } catch (error) {
    apply.report.textContent = `The run stopped: ${error.message}`;
  }
  show(apply.progress, false);
  show(apply.result, true);
  apply.running = false;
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
  files: $('make-files'),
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
  updateMakeButton();
}

function updateMakeButton() {
  make.button.disabled = !pairElements().every((pair) =>
    [...pair.querySelectorAll('input')].every((input) => input.files.length > 0));
}

function addPair() {
  const pair = $('pair-template').content.firstElementChild.cloneNode(true);
  pair.querySelectorAll('.drop').forEach(acceptDrops);
  pair.querySelectorAll('input').forEach((input) =>
    input.addEventListener('change', updateMakeButton));
  pair.querySelector('.remove').addEventListener('click', () => {
    pair.remove();
    labelPairs();
    make.add.focus();
  });
  make.pairs.append(pair);
  labelPairs();
  return pair;
}

// "hello.exe" gives "hello.PAT".
function patchNameFor(name) {
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}.PAT`;
}

function showMadeFile(made) {
  const item = document.createElement('div');
  item.className = 'made';
  const heading = document.createElement('h4');
  heading.textContent = made.name;
  const lines = document.createElement('pre');
  lines.className = 'report';
  lines.textContent = new TextDecoder().decode(made.bytes);
  const link = document.createElement('a');
  link.className = 'download';
  downloadLink(link, new Blob([made.bytes], { type: 'text/plain' }), made.name);
  item.append(heading, lines, link);
  make.files.append(item);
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
  for (const link of make.files.querySelectorAll('a')) URL.revokeObjectURL(link.href);
  make.files.replaceChildren();
  show(make.progress, true);
  try {
    const result = await run('mkpatch', words, inputs).finished;
    make.report.textContent = outputText(result);
    if (result.status === 0) result.made.forEach(showMadeFile);
  } catch (error) {
    make.report.textContent = `The run stopped: ${error.message}`;
  }
  show(make.progress, false);
  show(make.result, true);
  make.running = false;
}

// ---------------------------------------------------------------------------

document.querySelectorAll('section .drop').forEach(acceptDrops);
apply.target.addEventListener('change', checkPatch);
apply.patch.addEventListener('change', checkPatch);
apply.button.addEventListener('click', applyPatch);
make.add.addEventListener('click', () => addPair().querySelector('input').focus());
make.button.addEventListener('click', makePatch);
addPair();
