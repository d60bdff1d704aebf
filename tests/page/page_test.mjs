// The web page in a real Chromium: every result is compared with the
// command line's on the same files, byte for byte. Run by CTest in the web
// build, with the site, the native tools and a scratch folder in the
// environment (tests/page/web_tests.cmake). Status 77: something it needs is not
// installed here, outside CI.

import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const env = process.env;

function unavailable(why) {
  console.error(`${why}${env.CI ? '' : ': skipped'}`);
  process.exit(env.CI ? 1 : 77);
}

function onPath(name) {
  for (const folder of (env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(folder, name);
    if (fs.existsSync(candidate)) return candidate;
  }
  return null;
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  unavailable('playwright-core is not installed (npm ci --prefix tests/page)');
}
// Users' browsers live in many places: CHROMIUM names one.
const browserPath = env.CHROMIUM || onPath('chromium') || onPath('chromium-browser');
if (!browserPath) unavailable('no chromium on PATH (apt-get install chromium), nor CHROMIUM');

for (const name of ['PATCH_SITE', 'PATCH_CLI', 'MKPATCH_CLI', 'PATCH_EXAMPLES', 'PATCH_SCRATCH']) {
  if (!env[name]) {
    console.error(`${name} is not set: run this test through ctest in the web build`);
    process.exit(1);
  }
}
const site = env.PATCH_SITE;
const patchCli = env.PATCH_CLI;
const mkpatchCli = env.MKPATCH_CLI;
const examples = env.PATCH_EXAMPLES;
const scratch = env.PATCH_SCRATCH;
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });

// ---------------------------------------------------------------------------
// The site, served as any static server would, and the browser.

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json',
};

// Files an author puts beside the page are served from `beside`.
const beside = path.join(scratch, 'beside');

function serve(folder) {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://here').pathname.replace(/^\/$/, '/index.html');
    const found = [folder, beside].map((root) => path.join(root, path.normalize(name)))
      .find((file) => fs.existsSync(file) && fs.statSync(file).isFile());
    const file = found && (found.startsWith(folder) || found.startsWith(beside)) ? found : null;
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let server;
let origin;
const origins = new Set();  // the page's own, and the offline test's
let context;
const profile = path.join(scratch, 'profile');
const seen = { outside: [], errors: [] };

before(async () => {
  server = await serve(path.resolve(site));
  origin = `http://127.0.0.1:${server.address().port}`;
  origins.add(origin);
  // Without the networking flags Chromium reaches out for updates and sync;
  // the page itself must not, which the requests below are checked for.
  // Chromium turns file names into text by the locale, as a desktop's is set:
  // UTF-8, or names in other scripts reach the page empty.
  context = await launch(profile);
});

async function launch(profileFolder) {
  const launched = await chromium.launchPersistentContext(profileFolder, {
    executablePath: browserPath,
    env: { ...env, LC_ALL: 'C.UTF-8' },
    headless: true,
    acceptDownloads: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  launched.on('request', (request) => {
    const url = request.url();
    if (!origins.has(new URL(url).origin) && !url.startsWith('blob:')) seen.outside.push(url);
  });
  return launched;
}

after(async () => {
  await context?.close();
  server?.close();
});

afterEach(() => {
  const { outside, errors } = seen;
  seen.outside = [];
  seen.errors = [];
  assert.deepEqual(outside, [], 'requests outside the page\'s origin');
  assert.deepEqual(errors, [], 'errors in the page\'s console');
});

async function openPage(viewport = { width: 1100, height: 900 }, address = `${origin}/`,
  browser = context) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  page.on('console', (message) => {
    if (message.type() === 'error') seen.errors.push(message.text());
  });
  page.on('pageerror', (error) => seen.errors.push(error.message));
  page.on('worker', (worker) => worker.on('console', (message) => {
    if (message.type() === 'error') seen.errors.push(message.text());
  }));
  await page.goto(address);
  return page;
}

// ---------------------------------------------------------------------------
// The command line on the same files.

function folder(name) {
  const made = path.join(scratch, name);
  fs.rmSync(made, { recursive: true, force: true });
  fs.mkdirSync(made, { recursive: true });
  return made;
}

function writeFiles(where, files) {
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(where, name)), { recursive: true });
    fs.writeFileSync(path.join(where, name), bytes);
  }
}

// The command's output as a terminal shows it, standard error after
// standard output (the tools print to one or the other in a run).
function cli(tool, words, cwd) {
  const ran = spawnSync(tool, words, { cwd, encoding: 'buffer' });
  return {
    status: ran.status,
    text: new TextDecoder().decode(Buffer.concat([ran.stdout, ran.stderr])),
  };
}

// ---------------------------------------------------------------------------
// The page's two sections, as a user works them.

function applySection(page) {
  return page.getByRole('region', { name: 'Apply a patch' });
}

function makeSection(page) {
  return page.getByRole('region', { name: 'Make a patch' });
}

async function pickForApply(page, target, patch) {
  const section = applySection(page);
  await section.getByLabel('File to patch', { exact: true }).setInputFiles(target);
  if (patch) await section.getByLabel('Patch file', { exact: true }).setInputFiles(patch);
}

// The checker's findings once they have settled: each patch file's name
// and what the check printed for it.
async function findings(page) {
  await page.waitForFunction(() => {
    const shown = document.getElementById('apply-findings');
    return !shown.hidden && shown.querySelector('.checking') === null;
  }, null, { timeout: 600000 });
  return page.locator('#apply-findings .run').evaluateAll((runs) => runs.map((run) => ({
    name: run.querySelector('h4').textContent,
    text: run.querySelector('.report').textContent,
    stops: run.querySelector('.stops') !== null,
  })));
}

async function download(page, link, where) {
  const [saved] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = path.join(where, saved.suggestedFilename());
  await saved.saveAs(file);
  return { name: saved.suggestedFilename(), file };
}

// Applies, and gives each run's report under its patch file's name, the
// set's outcome, whether a download is offered, and the download's file.
async function applyOnPage(page, where) {
  const section = applySection(page);
  await section.getByRole('button', { name: 'Apply patch' }).click();
  await page.locator('#apply-result').waitFor({ state: 'visible', timeout: 900000 });
  const reports = await page.locator('#apply-reports .run').evaluateAll((runs) => runs.map((run) => ({
    name: run.querySelector('h4').textContent,
    text: run.querySelector('.report').textContent,
    checksum: run.querySelector('.checksum')?.textContent ?? null,
  })));
  const outcome = await page.locator('#apply-outcome').textContent();
  const link = section.getByRole('link', { name: /^Download / });
  const offered = await link.isVisible();
  const saved = offered ? await download(page, link, where) : null;
  return { reports, outcome, saved, link: offered ? await link.textContent() : null };
}

// ---------------------------------------------------------------------------

const hello = fs.readFileSync(path.join(examples, 'hello.exe'));
const register = fs.readFileSync(path.join(examples, 'register.pat'));
const crlf = (bytes) => Buffer.from(bytes.toString('latin1').replace(/\n/g, '\r\n'), 'latin1');
// A file without a DOS executable's header: a Linux program's start, whose
// bytes 18 and 19 are its machine type, and a mov eax, 41; ret.
const elf = Buffer.alloc(96);
elf.set([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1], 0);
elf.writeUInt16LE(0x3e, 18);
elf.set([0xb8, 0x29, 0, 0, 0, 0xc3], 64);
// The same with the answer patched to 42.
const patchedElf = Buffer.from(elf);
patchedElf[65] = 0x2a;
const EXAMPLE_CHECKSUM = /^Checksum word at offset 18: [0-9a-f]{4} before, [0-9a-f]{4} after\. .*: the file's word sum is kept\.$/;
const NO_CHECKSUM = /^No DOS executable header: bytes 18 and 19 are left as they are\.$/;

// What each case gives on the page equals what the command line gives on
// the same files: the report, the checker's findings, whether a download is
// offered, and its bytes.
const APPLY_CASES = [
  { name: 'the example', target: 'hello.exe', patch: 'register.pat', bytes: hello, text: register,
    checksum: EXAMPLE_CHECKSUM },
  { name: 'a file without a DOS header', target: 'answer', patch: 'answer.pat', bytes: elf,
    text: Buffer.from('B8 29 00 00 00 C3\n1\n2A\n'), checksum: NO_CHECKSUM },
  { name: 'a file too short for a checksum word', target: 'short.bin', patch: 'tiny.pat',
    bytes: Buffer.from('0123456789'), text: Buffer.from('33 34\n0\n41 42 43\n'), checksum: NO_CHECKSUM },
  { name: 'a missing pattern', target: 'hello.exe', patch: 'other.pat', bytes: hello,
    text: Buffer.from('DE AD BE EF\n0\n90\n') },
  { name: 'a file that already has the patch', target: 'answer', patch: 'answer.pat',
    bytes: patchedElf, text: Buffer.from('B8 29 00 00 00 C3\n1\n2A\n') },
  { name: 'an unusable patch file', target: 'hello.exe', patch: 'short.pat', bytes: hello,
    text: Buffer.from('BA xx xx A0\n') },
  { name: 'a CR LF patch file', target: 'hello.exe', patch: 'dos.pat', bytes: hello,
    text: crlf(register) },
  { name: 'a patch file ended by Ctrl-Z', target: 'hello.exe', patch: 'editor.pat', bytes: hello,
    text: Buffer.concat([crlf(register), Buffer.from([0x1a])]) },
  { name: 'a patch place past the end', target: 'hello.exe', patch: 'past.pat', bytes: hello,
    text: Buffer.from('4D 5A\n100000\n41 42\n') },
  { name: 'a patch place before the start', target: 'hello.exe', patch: 'before.pat', bytes: hello,
    text: Buffer.from('4D 5A\n-5\n41 42\n') },
  { name: 'names in other scripts', target: 'программа 日本.exe', patch: '修正 ü.pat', bytes: hello,
    text: register },
];

for (const [index, c] of APPLY_CASES.entries()) {
  test(`apply: ${c.name}, as on the command line`, async () => {
    const where = folder(`apply-${index}`);
    writeFiles(where, { [c.target]: c.bytes, [c.patch]: c.text });
    const cliCopy = path.join(where, 'cli');
    writeFiles(cliCopy, { [c.target]: c.bytes, [c.patch]: c.text });
    const check = cli(mkpatchCli, ['--check', c.patch, c.target], cliCopy);
    const expected = cli(patchCli, [c.target, c.patch], cliCopy);

    const page = await openPage();
    await pickForApply(page, path.join(where, c.target), path.join(where, c.patch));
    assert.deepEqual(await findings(page), [{ name: c.patch, text: check.text, stops: false }]);
    const got = await applyOnPage(page, folder(`apply-${index}-download`));
    assert.deepEqual(got.reports.map(({ name, text }) => ({ name, text })),
      [{ name: c.patch, text: expected.text }]);
    assert.equal(got.saved !== null, expected.status === 0, 'a download only after a completed run');
    if (got.saved) {
      assert.equal(got.link, `Download ${c.target}`);
      assert.equal(got.saved.name, c.target);
      assert.ok(fs.readFileSync(got.saved.file).equals(fs.readFileSync(path.join(cliCopy, c.target))),
        'the download is the command line\'s result');
    }
    if (c.checksum) assert.match(got.reports[0].checksum, c.checksum);
    if (c.name === 'the example') {
      await page.screenshot({ path: path.join(scratch, 'web-page.png'), fullPage: true });
    }
    await page.close();
  });
}

test('apply by keyboard alone, and a file dropped on its field', async () => {
  const where = folder('keyboard');
  writeFiles(where, { 'hello.exe': hello, 'register.pat': register });
  const page = await openPage();
  // The browser intercepts file choosers only once it has been told of a
  // listener, and that message races a key pressed at once after it: a
  // listener from the start, several round trips before the key, keeps the
  // interception on for each wait below.
  page.on('filechooser', () => {});
  const choose = async (key) => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press(key)]);
    return chooser;
  };
  await page.keyboard.press('Tab');
  await expectFocus(page, 'File to patch');
  await (await choose('Space')).setFiles(path.join(where, 'hello.exe'));
  // The patch file arrives by a drop on its field.
  await page.evaluate((text) => {
    const picked = new DataTransfer();
    picked.items.add(new File([text], 'register.pat'));
    const drop = document.getElementById('apply-patch').closest('.drop');
    drop.dispatchEvent(new DragEvent('drop', { dataTransfer: picked, bubbles: true, cancelable: true }));
  }, register.toString('latin1'));
  await findings(page);
  await page.keyboard.press('Tab');
  await expectFocus(page, 'Patch file');
  await page.keyboard.press('Tab');
  await expectFocus(page, 'Apply patch');
  await page.keyboard.press('Enter');
  await page.locator('#apply-download').waitFor({ state: 'visible' });
  for (let tabs = 0; tabs < 5 && !(await page.evaluate(() => document.activeElement.id === 'apply-download')); ++tabs) {
    await page.keyboard.press('Tab');
  }
  const [saved] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
  const file = path.join(where, 'downloaded.exe');
  await saved.saveAs(file);
  const cliCopy = path.join(where, 'cli');
  writeFiles(cliCopy, { 'hello.exe': hello, 'register.pat': register });
  cli(patchCli, ['hello.exe', 'register.pat'], cliCopy);
  assert.ok(fs.readFileSync(file).equals(fs.readFileSync(path.join(cliCopy, 'hello.exe'))));
  await page.close();
});

async function expectFocus(page, name) {
  const focused = await page.evaluate(() => {
    const element = document.activeElement;
    return element.labels?.[0]?.textContent || element.textContent;
  });
  assert.equal(focused, name);
}

test('the page at a phone\'s width: nothing wider than the screen', async () => {
  const page = await openPage({ width: 360, height: 740 });
  const widths = await page.evaluate(() => ({
    content: document.documentElement.scrollWidth,
    screen: document.documentElement.clientWidth,
  }));
  assert.ok(widths.content <= widths.screen, `${widths.content} > ${widths.screen}`);
  assert.match(await page.locator('#privacy').textContent(), /never leave this computer/);

  // A made patch file with a long line of bytes wraps only between pairs.
  const where = folder('phone');
  const original = seeded(4096, 7);
  const modified = Buffer.from(original);
  for (let i = 1000; i < 1090; ++i) modified[i] ^= 0xff;
  writeFiles(where, { 'a.bin': original, 'b.bin': modified });
  await makeOnPage(page, [[path.join(where, 'a.bin'), path.join(where, 'b.bin')]], where);
  const lines = await page.locator('.made pre').evaluate((pre) => {
    const node = pre.firstChild;
    const text = node.textContent;
    const range = document.createRange();
    let top = null;
    let breaks = 0;
    const inPair = [];
    for (let i = 0; i < text.length; ++i) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = range.getClientRects()[0];
      if (text[i] === '\n' || !rect) {
        top = null;
        continue;
      }
      if (top !== null && rect.top > top + 1) {
        breaks += 1;
        if (text[i - 1] !== ' ') inPair.push(text.slice(i - 3, i + 3));
      }
      top = rect.top;
    }
    return { breaks, inPair, wider: pre.scrollWidth > pre.clientWidth };
  });
  assert.ok(lines.breaks > 0, 'the long line wraps at this width');
  assert.deepEqual(lines.inPair, [], 'breaks inside a byte pair');
  assert.equal(lines.wider, false);
  const after = await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
  assert.ok(after, 'nothing wider than the screen after a make');
  await page.close();
});

test('the page\'s policy refuses a request to another origin', async () => {
  const page = await openPage();
  const refused = await page.evaluate(async () => {
    try {
      await fetch('http://192.0.2.1/anything');
      return false;
    } catch {
      return true;
    }
  });
  assert.ok(refused);
  await page.close();
  // The refusal is the policy's own report, not an error of the page.
  seen.errors = seen.errors.filter((text) => !text.includes('Content Security Policy'));
  seen.outside = seen.outside.filter((url) => !url.startsWith('http://192.0.2.1/'));
});

// ---------------------------------------------------------------------------
// Make a patch

async function makeOnPage(page, pairs, where) {
  const section = makeSection(page);
  for (let i = 0; i < pairs.length; ++i) {
    if (i > 0) await section.getByRole('button', { name: 'Add another version' }).click();
    const number = i === 0 ? '' : ` ${i + 1}`;
    await section.getByLabel(`Original file${number}`, { exact: true }).setInputFiles(pairs[i][0]);
    await section.getByLabel(`Modified file${number}`, { exact: true }).setInputFiles(pairs[i][1]);
  }
  await section.getByRole('button', { name: 'Make patch' }).click();
  await page.locator('#make-result').waitFor({ state: 'visible', timeout: 600000 });
  const report = await section.getByLabel('Report').textContent();
  const saved = [];
  for (const link of await section.getByRole('link', { name: /^Download / }).all()) {
    saved.push(await download(page, link, where));
  }
  const shown = await section.locator('.made pre').allTextContents();
  return { report, saved, shown };
}

// The example with register.pat applied by the command line.
function registeredExample() {
  const where = folder('registered');
  writeFiles(where, { 'hello.exe': hello, 'register.pat': register });
  cli(patchCli, ['hello.exe', 'register.pat'], where);
  return fs.readFileSync(path.join(where, 'hello.exe'));
}

const registered = registeredExample();
const MAKE_CASES = [
  { name: 'the example', files: { 'hello.exe': hello, 'reghello.exe': registered },
    pairs: [['hello.exe', 'reghello.exe']], patchName: 'hello.pat' },
  { name: 'names in capitals', files: { 'HELLO.EXE': hello, 'REGHELLO.EXE': registered },
    pairs: [['HELLO.EXE', 'REGHELLO.EXE']], patchName: 'HELLO.PAT' },
  { name: 'nothing to patch', files: { 'hello.exe': hello, 'same.exe': hello },
    pairs: [['hello.exe', 'same.exe']], patchName: 'hello.pat' },
  // Two files of one name go in folders named for their part in the run.
  { name: 'two versions, each pair of one name',
    files: {
      'original/hello.exe': hello, 'modified/hello.exe': registered,
      'original2/hi.exe': Buffer.concat([Buffer.alloc(64, 7), hello]),
      'modified2/hi.exe': Buffer.concat([Buffer.alloc(64, 7), registered]),
    },
    pairs: [['original/hello.exe', 'modified/hello.exe'], ['original2/hi.exe', 'modified2/hi.exe']],
    patchName: 'hello.pat' },
];

for (const [index, c] of MAKE_CASES.entries()) {
  test(`make: ${c.name}, as on the command line, then applied`, async () => {
    const where = folder(`make-${index}`);
    writeFiles(where, c.files);
    const cliCopy = path.join(where, 'cli');
    writeFiles(cliCopy, c.files);
    const words = c.pairs.flat();
    words.splice(2, 0, c.patchName);
    const expected = cli(mkpatchCli, words, cliCopy);

    const page = await openPage();
    const pairs = c.pairs.map((pair) => pair.map((name) => path.join(where, name)));
    const got = await makeOnPage(page, pairs, folder(`make-${index}-download`));
    assert.equal(got.report, expected.text);
    const made = fs.readdirSync(cliCopy).filter((name) => /\.pat$/i.test(name)).sort();
    assert.deepEqual(got.saved.map((file) => file.name).sort(), made);
    for (const file of got.saved) {
      const bytes = fs.readFileSync(file.file);
      assert.ok(bytes.equals(fs.readFileSync(path.join(cliCopy, file.name))), file.name);
      assert.ok(got.shown.includes(bytes.toString('latin1')), `${file.name}'s lines are shown`);
    }
    await page.close();

    // Each pair's original, patched on the page with what the page made,
    // is its modified file.
    for (const [original, modified] of c.pairs) {
      if (got.saved.length !== 1) break;
      const applyPage = await openPage();
      await pickForApply(applyPage, path.join(where, original), got.saved[0].file);
      const applied = await applyOnPage(applyPage, folder('make-applied'));
      assert.ok(fs.readFileSync(applied.saved.file).equals(c.files[modified]), applied.reports[0].text);
      await applyPage.close();
    }
  });
}

// ---------------------------------------------------------------------------
// Patch sets: several patch files applied in order, each on the file as the
// one before left it; what the command line gives running them one by one.

// `size` bytes from a seed, the same on every run.
function seeded(size, seed) {
  const bytes = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

const byNumber = (names) => [...names].sort((a, b) => Number(/\d+/.exec(a) ?? 0) - Number(/\d+/.exec(b) ?? 0));

// A file and a copy with `changes` bytes changed far apart, and the set of
// patch files mkpatch makes from them (FIX.PAT for one change, FIX1.PAT ...
// for more), in the order they apply.
function madeSet(where, changes) {
  const original = seeded(64 << 10, changes);
  const modified = Buffer.from(original);
  for (let k = 0; k < changes; ++k) modified[k * 4096 + 100] ^= 0x5a;
  writeFiles(where, { 'game.bin': original, 'new.bin': modified });
  const made = cli(mkpatchCli, ['game.bin', 'new.bin', 'FIX.PAT'], where);
  assert.equal(made.status, 0, made.text);
  const names = byNumber(fs.readdirSync(where).filter((name) => /^FIX\d*\.PAT$/.test(name)));
  assert.equal(names.length, changes);
  return { original, modified, names };
}

// The command line on a copy: each patch file checked, then applied, in
// order, up to the first that does not complete.
function cliSet(where, target, names) {
  const checks = [];
  const reports = [];
  for (const name of names) {
    checks.push({ name, text: cli(mkpatchCli, ['--check', name, target], where).text });
    const applied = cli(patchCli, [target, name], where);
    reports.push({ name, text: applied.text });
    if (applied.status !== 0) {
      checks[checks.length - 1].stops = true;
      return { checks, reports, completed: false };
    }
  }
  return { checks, reports, completed: true, result: fs.readFileSync(path.join(where, target)) };
}

function copyOf(where, files) {
  const copy = path.join(where, 'cli');
  fs.rmSync(copy, { recursive: true, force: true });
  writeFiles(copy, files);
  return copy;
}

const namesOf = (runs) => runs.map(({ name, text }) => ({ name, text }));

for (const changes of [1, 2, 3, 11]) {
  test(`apply: a set of ${changes} patch file${changes > 1 ? 's' : ''}, picked in any order`, async () => {
    const where = folder(`set-${changes}`);
    const { original, modified, names } = madeSet(where, changes);
    const files = Object.fromEntries(names.map((name) => [name, fs.readFileSync(path.join(where, name))]));
    const expected = cliSet(copyOf(where, { 'game.bin': original, ...files }), 'game.bin', names);
    assert.ok(expected.completed && expected.result.equals(modified));

    const page = await openPage();
    const picked = [...names].reverse().map((name) => path.join(where, name));
    await pickForApply(page, path.join(where, 'game.bin'), picked);
    assert.deepEqual(await findings(page), expected.checks.map((check) => ({ ...check, stops: false })));
    const got = await applyOnPage(page, folder(`set-${changes}-download`));
    assert.deepEqual(got.reports.map((run) => run.name), names, 'applied by the numbers in the names');
    assert.deepEqual(namesOf(got.reports), expected.reports);
    assert.equal(got.outcome, changes > 1 ? `All ${changes} patch files completed.` : '');
    assert.ok(fs.readFileSync(got.saved.file).equals(modified), 'the download is the modified file');
    await page.close();
  });
}

test('apply: a set whose second file fails offers nothing', async () => {
  const where = folder('set-fails');
  const { original, names } = madeSet(where, 3);
  writeFiles(where, { 'FIX2.PAT': Buffer.from('DE AD BE EF\n0\n90\n') });
  const files = Object.fromEntries(names.map((name) => [name, fs.readFileSync(path.join(where, name))]));
  const expected = cliSet(copyOf(where, { 'game.bin': original, ...files }), 'game.bin', names);
  assert.equal(expected.reports.length, 2);

  const page = await openPage();
  await pickForApply(page, path.join(where, 'game.bin'), names.map((name) => path.join(where, name)));
  assert.deepEqual(await findings(page), expected.checks.map((check) => ({ stops: false, ...check })));
  const got = await applyOnPage(page, folder('set-fails-download'));
  assert.deepEqual(namesOf(got.reports), expected.reports);
  assert.equal(got.saved, null, 'no download after a set that stopped');
  assert.match(got.outcome, /^FIX2\.PAT did not complete, so the set stops there and nothing is offered/);
  await page.close();
});

// The set shown in place of the patch file field, as it came.
async function chosenSet(page) {
  await page.locator('#apply-set').waitFor({ state: 'visible' });
  return page.locator('#apply-set-names li').allTextContents();
}

async function notice(page) {
  const shown = page.locator('#apply-notice');
  await shown.waitFor({ state: 'visible' });
  return { text: await shown.textContent(), trouble: await shown.evaluate((e) => e.classList.contains('trouble')) };
}

test('make a set, apply it in one step, and hand it over as a link', async () => {
  const where = folder('handover');
  const { original, modified } = madeSet(where, 3);
  const page = await openPage();
  const section = makeSection(page);
  await section.getByLabel('Original file', { exact: true }).setInputFiles(path.join(where, 'game.bin'));
  await section.getByLabel('Modified file', { exact: true }).setInputFiles(path.join(where, 'new.bin'));
  await section.getByRole('button', { name: 'Make patch' }).click();
  await page.locator('#make-result').waitFor({ state: 'visible' });
  assert.match(await page.locator('#make-summary').textContent(), /^The 3 patch files are ready, to be applied in order/);
  const link = section.getByRole('link', { name: 'Link to this patch' });
  await link.waitFor({ state: 'visible' });
  const address = await link.getAttribute('href');
  assert.ok(address.startsWith(`${origin}/#patches=`), address);

  // Applied here, the first original chosen as the file to patch.
  await section.getByRole('button', { name: 'Apply this set' }).click();
  assert.deepEqual(await chosenSet(page), ['game1.pat', 'game2.pat', 'game3.pat']);
  assert.equal((await findings(page)).length, 3);
  const here = await applyOnPage(page, folder('handover-here'));
  assert.ok(fs.readFileSync(here.saved.file).equals(modified));
  await page.close();

  // The link on a fresh page: the set is there, the user picks the file.
  const fresh = await openPage(undefined, address);
  assert.deepEqual(await chosenSet(fresh), ['game1.pat', 'game2.pat', 'game3.pat']);
  assert.deepEqual(await notice(fresh), {
    text: 'A set of 3 patch files came with this page\'s address. Pick the file to patch.', trouble: false,
  });
  await pickForApply(fresh, path.join(where, 'game.bin'));
  await findings(fresh);
  const there = await applyOnPage(fresh, folder('handover-there'));
  assert.ok(fs.readFileSync(there.saved.file).equals(modified), 'the download is the modified file');
  const cliCopy = copyOf(where, { 'game.bin': original });
  const made = cli(mkpatchCli, ['game.bin', path.join(where, 'new.bin'), 'game.pat'], cliCopy);
  assert.equal(made.status, 0);
  const expected = cliSet(cliCopy, 'game.bin', ['game1.pat', 'game2.pat', 'game3.pat']);
  assert.deepEqual(namesOf(there.reports), expected.reports);

  // Patch files dropped on the set take its place, as if picked.
  await fresh.evaluate((text) => {
    const picked = new DataTransfer();
    picked.items.add(new File([text], 'other.pat'));
    document.getElementById('apply-set').dispatchEvent(
      new DragEvent('drop', { dataTransfer: picked, bubbles: true, cancelable: true }));
  }, 'DE AD\n0\n00\n');
  assert.deepEqual((await findings(fresh)).map((run) => run.name), ['other.pat']);
  assert.ok(await fresh.locator('#apply-set').isHidden());

  // Choosing other patch files brings the field back.
  await fresh.reload();
  assert.deepEqual(await chosenSet(fresh), ['game1.pat', 'game2.pat', 'game3.pat']);
  await fresh.getByRole('button', { name: 'Choose other patch files' }).click();
  assert.ok(await applySection(fresh).getByLabel('Patch file', { exact: true }).isVisible());
  assert.ok(await applySection(fresh).getByRole('button', { name: 'Apply patch' }).isDisabled());
  await fresh.close();
});

test('a link cut short or changed in one byte loads nothing', async () => {
  const where = folder('damaged');
  const { names } = madeSet(where, 2);
  const page = await openPage();
  await pickForApply(page, path.join(where, 'game.bin'), names.map((name) => path.join(where, name)));
  const link = applySection(page).getByRole('link', { name: 'Link to this patch' });
  await link.waitFor({ state: 'visible' });
  const address = await link.getAttribute('href');
  await page.close();
  const at = address.indexOf('=') + 12;
  const other = address[at] === 'A' ? 'B' : 'A';
  for (const damaged of [address.slice(0, -5), address.slice(0, at) + other + address.slice(at + 1)]) {
    const opened = await openPage(undefined, damaged);
    const said = await notice(opened);
    assert.ok(said.trouble);
    assert.match(said.text, /^This link's patch files are incomplete or damaged.*nothing was loaded/);
    await pickForApply(opened, path.join(where, 'game.bin'));
    assert.ok(await applySection(opened).getByRole('button', { name: 'Apply patch' }).isDisabled());
    assert.ok(await opened.locator('#apply-set').isHidden());
    await opened.close();
  }
});

test('patch files named in the page\'s address, from its own server only', async () => {
  const where = folder('query');
  const { modified, names } = madeSet(where, 2);
  fs.rmSync(beside, { recursive: true, force: true });
  writeFiles(beside, Object.fromEntries(names.map((name) => [name, fs.readFileSync(path.join(where, name))])));
  const page = await openPage(undefined, `${origin}/index.html?patch=FIX2.PAT&patch=FIX1.PAT`);
  assert.deepEqual(await chosenSet(page), ['FIX1.PAT', 'FIX2.PAT']);
  await pickForApply(page, path.join(where, 'game.bin'));
  await findings(page);
  const got = await applyOnPage(page, folder('query-download'));
  assert.ok(fs.readFileSync(got.saved.file).equals(modified));
  await page.close();

  const REFUSED = [
    ['patch=FIX1.PAT&patch=MISSING.PAT', /^MISSING\.PAT could not be fetched \(the server answered 404/],
    ['patch=http://192.0.2.1/FIX.PAT', /this page fetches patch files from its own server only: nothing was loaded\.$/],
  ];
  for (const [query, message] of REFUSED) {
    const refused = await openPage(undefined, `${origin}/?${query}`);
    const said = await notice(refused);
    assert.ok(said.trouble);
    assert.match(said.text, message);
    assert.ok(await refused.locator('#apply-set').isHidden(), 'nothing of the set was loaded');
    await refused.close();
  }
  fs.rmSync(beside, { recursive: true, force: true });
  // The missing file's 404 is the browser's own report, not the page's error.
  seen.errors = seen.errors.filter((text) => !text.includes('status of 404'));
});

// What is a patch file, the shipped example loaded and applied, and the
// report going as soon as a file changes.
async function tryExample(page, where) {
  await page.getByText('What is a patch file?').click();
  assert.equal(await page.locator('#example-lines').textContent(), register.toString('latin1'));
  await page.getByRole('button', { name: 'Try the example' }).click();
  assert.deepEqual(await chosenSet(page), ['register.pat']);
  const cliCopy = copyOf(where, { 'hello.exe': hello, 'register.pat': register });
  const check = cli(mkpatchCli, ['--check', 'register.pat', 'hello.exe'], cliCopy);
  assert.deepEqual(await findings(page), [{ name: 'register.pat', text: check.text, stops: false }]);
  const got = await applyOnPage(page, folder('example-download'));
  assert.equal(got.saved.name, 'hello.exe');
  cli(patchCli, ['hello.exe', 'register.pat'], cliCopy);
  assert.ok(fs.readFileSync(got.saved.file).equals(fs.readFileSync(path.join(cliCopy, 'hello.exe'))));
}

test('the example, tried; a new file clears the last report', async () => {
  const where = folder('example');
  const page = await openPage();
  await tryExample(page, where);
  writeFiles(where, { answer: elf });
  await pickForApply(page, path.join(where, 'answer'));
  assert.ok(await page.locator('#apply-result').isHidden(), 'the last report is gone');
  assert.ok(await page.locator('#apply-download').isHidden(), 'and its download');
  assert.equal((await findings(page)).length, 1);
  await page.close();
});

test('offline after one visit: the page loads and applies the example', async () => {
  // A server of its own, on an origin of its own, stopped after the visit.
  const own = await serve(path.resolve(site));
  const address = `http://127.0.0.1:${own.address().port}/`;
  origins.add(new URL(address).origin);
  const page = await openPage(undefined, address);
  await controlled(page);
  own.closeAllConnections();
  await new Promise((resolve) => own.close(resolve));
  await page.reload();
  await tryExample(page, folder('offline'));
  await page.close();
});

async function controlled(page) {
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller) {
      await new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve));
    }
  });
}

test('a new version of the page replaces the kept one at the next load', async () => {
  // A copy of the site on an origin of its own, then a new version of it.
  const copy = folder('new-version');
  fs.cpSync(path.resolve(site), copy, { recursive: true });
  const own = await serve(copy);
  const address = `http://127.0.0.1:${own.address().port}/`;
  origins.add(new URL(address).origin);
  const page = await openPage(undefined, address);
  await controlled(page);
  const edit = (name, from, to) => {
    const file = path.join(copy, name);
    fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace(from, to));
  };
  edit('index.html', '<h1>patch</h1>', '<h1>patch, new</h1>');
  edit('sw.js', /const CACHE = 'patch-[0-9a-f]+'/, 'const CACHE = \'patch-0000000000000000\'');
  await page.reload();
  assert.equal(await page.locator('h1').textContent(), 'patch', 'this load is the kept version');
  assert.deepEqual(await notice(page), {
    text: 'A new version of this page is ready: reload the page to use it.', trouble: false,
  });
  await page.reload();
  assert.equal(await page.locator('h1').textContent(), 'patch, new');
  await page.close();
  own.closeAllConnections();
  own.close();
});

// ---------------------------------------------------------------------------
// A target of 2.5 GiB: read in place by the run's readers and patched
// through the overlay, its download made of slices of the original. The
// runs are timed beside a plain read of the file by eight readers. The
// browser's memory (summed over its processes, shared pages shared out)
// stays far below the file's size.

const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);

function browserMemory(profileFolder) {
  let total = 0;
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(profileFolder)) continue;
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) * 1024;
    } catch {
      // A process that has just ended.
    }
  }
  return total;
}

// The file to patch read whole by `count` of the page's readers, each
// reading 4 MiB slices in turn and doing nothing with them: how fast this
// browser reads the file at best, beside which the runs are timed.
function plainRead(page, count) {
  return page.evaluate(async (count) => {
    const file = document.getElementById('apply-target').files[0];
    const slice = 4 << 20;
    let next = 0;
    const started = performance.now();
    await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
      const reader = new Worker('reader.js');
      reader.postMessage({ files: [file] });
      const ask = () => {
        if (next >= file.size) {
          reader.terminate();
          resolve();
          return;
        }
        reader.postMessage({ id: 0, input: 0, at: next, count: slice });
        next += slice;
      };
      reader.onmessage = ask;
      ask();
    })));
    return (performance.now() - started) / 1000;
  }, count);
}

test('a sparse 2.5 GiB target, patched and downloaded', async (t) => {
  const where = folder('large');
  const size = 2.5 * 2 ** 30;
  const target = path.join(where, 'disk.img');
  const fd = fs.openSync(target, 'w');
  fs.ftruncateSync(fd, size);
  fs.writeSync(fd, Buffer.from('MZ'), 0, 2, 0);
  const marker = Buffer.from('THE END IS NEAR');
  fs.writeSync(fd, marker, 0, marker.length, size - 4096);
  fs.closeSync(fd);
  const patchText = Buffer.from(`${[...marker].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ')}\n4\n4E 4F 54\n`);
  writeFiles(where, { 'end.pat': patchText });
  const cliCopy = path.join(where, 'cli');
  writeFiles(cliCopy, { 'end.pat': patchText });
  const expectedFile = path.join(cliCopy, 'disk.img');
  spawnSync('cp', ['--sparse=always', target, expectedFile]);
  const expected = cli(patchCli, ['disk.img', 'end.pat'], cliCopy);
  assert.equal(expected.status, 0, expected.text);

  // A browser of its own, so that what the earlier tests left in the
  // shared one does not count.
  const largeProfile = path.join(scratch, 'large-profile');
  const browser = await launch(largeProfile);
  t.after(() => browser.close());
  const page = await openPage(undefined, undefined, browser);
  const atRest = browserMemory(largeProfile);
  let peak = atRest;
  let sampling = true;
  const sampler = setInterval(() => {
    if (sampling) peak = Math.max(peak, browserMemory(largeProfile));
  }, 100);
  t.after(() => clearInterval(sampler));  // a failed test must not keep the run alive
  const progressSeen = new Set();
  await page.exposeFunction('sawProgress', (value) => progressSeen.add(value));
  await page.evaluate(() => {
    const bar = document.getElementById('apply-progress');
    new MutationObserver(() => window.sawProgress(bar.value)).observe(bar, { attributes: true });
  });
  await pickForApply(page, target, path.join(where, 'end.pat'));
  let started = Date.now();
  const checked = await findings(page);
  const checkSeconds = (Date.now() - started) / 1000;
  assert.match(checked[0].text, /pattern first found at offset 9ffff000\n/);
  const section = applySection(page);
  started = Date.now();
  await section.getByRole('button', { name: 'Apply patch' }).click();
  await page.locator('#apply-result').waitFor({ state: 'visible', timeout: 900000 });
  const applySeconds = (Date.now() - started) / 1000;
  assert.equal(await page.locator('#apply-reports .report').textContent(), expected.text);
  const runPeak = peak;
  // Not counted in the page's memory: the readers doing nothing else. Before
  // the download, which is saved over the picked file.
  sampling = false;
  const plainSeconds = await plainRead(page, 8);
  sampling = true;
  started = Date.now();
  const saved = await download(page, section.getByRole('link', { name: 'Download disk.img' }), where);
  const downloadSeconds = (Date.now() - started) / 1000;
  clearInterval(sampler);
  assert.ok([...progressSeen].some((value) => value > 0 && value < 1), 'the progress bar moved');
  const same = spawnSync('cmp', [saved.file, expectedFile]);
  assert.equal(same.status, 0, 'the download is the command line\'s result');
  console.log(`2.5 GiB target: checked in ${checkSeconds.toFixed(1)} s, applied in ` +
    `${applySeconds.toFixed(1)} s (a plain read on 8 workers: ${plainSeconds.toFixed(1)} s), ` +
    `downloaded in ${downloadSeconds.toFixed(1)} s; browser's memory ${mib(atRest)} MiB at rest, ` +
    `at most ${mib(runPeak)} MiB in the runs and ${mib(peak)} MiB in all`);
  assert.ok(peak < 2 ** 30, `the browser held ${peak} bytes`);
  fs.rmSync(where, { recursive: true });
  await page.close();
});
