// One run of one program (patch or mkpatch) on the page's files, which the
// program reads in place through the web host and the run's readers
// (reads.js). The worker reports how far its reading has got, then the
// run's output, status and what it wrote, and is ended by the page.
'use strict';

importScripts('reads.js');

// How often, at most, progress reaches the page.
const PROGRESS_MS = 100;

self.onmessage = (event) => {
  const { program, words, inputs } = event.data;
  const reads = new ReadPool(inputs.map((input) => input.file));
  const output = [];
  const written = new Map();
  const made = [];
  let lastProgress = 0;
  let farthest = 0;

  self.Module = {
    thisProgram: program,
    inputs,
    output(fd, bytes) {
      output.push({ fd, bytes });
    },
    readInput: (input, at, count) => reads.read(input, at, count),
    onRead(input, position) {
      farthest = Math.max(farthest, position);
      const now = Date.now();
      if (now - lastProgress < PROGRESS_MS) return;
      lastProgress = now;
      postMessage({ type: 'progress', input, position: farthest });
    },
    written(input, length, kept) {
      written.set(input, { length, kept, runs: [] });
    },
    writtenRun(input, at, bytes) {
      written.get(input).runs.push({ at, bytes });
    },
    words(input, checksumWord, before, after, sumBefore, sumAfter) {
      Object.assign(written.get(input), { checksumWord, before, after, sumBefore, sumAfter });
    },
    madeFile(name, bytes) {
      made.push({ name, bytes });
    },
    onRuntimeInitialized() {
      // A run that fails outside the program reaches the page as the
      // worker's error.
      finish(self.Module).catch((error) => setTimeout(() => { throw error; }));
    },
  };

  // The program pauses at each read, so main and what follows it are
  // called as functions that may end later.
  async function finish(module) {
    const argv = argumentVector(module, [program, ...words]);
    const status = await module.ccall('main', 'number', ['number', 'number'],
        [words.length + 1, argv], { async: true });
    await module.ccall('WebTellWritten', null, [], [], { async: true });
    const files = [...written].map(([input, file]) => ({
      input,
      blob: resultBlob(inputs[input].file, file),
      checksumWord: file.checksumWord,
      before: file.before,
      after: file.after,
      sumBefore: file.sumBefore,
      sumAfter: file.sumAfter,
    }));
    postMessage({ type: 'done', status, output, written: files, made });
  }
  importScripts(`${program}.js`);
};

// The command line's words as main takes them, in the program's memory.
function argumentVector(module, words) {
  const pointers = words.map((word) => module.allocateUTF8(word));
  const vector = module._malloc(4 * (pointers.length + 1));
  [...pointers, 0].forEach((pointer, i) => module.setValue(vector + 4 * i, pointer, 'i32'));
  return vector;
}

// The file as the run left it, by the rules of the host's image
// (src/apply/image.hpp): slices of the original below `kept` where nothing was
// written, zeros from there to `length`, and the written stretches, which
// the host gives in order and apart. The original's bytes are never copied.
function resultBlob(file, { length, kept, runs }) {
  const parts = [];
  let at = 0;
  const fill = (to) => {
    const end = Math.min(to, kept);
    if (at < end) parts.push(file.slice(at, end));
    at = Math.max(at, end);
    if (at >= to) return;
    const zeros = new Uint8Array(Math.min(to - at, 1 << 20));
    for (; at < to; at += zeros.length) parts.push(zeros.subarray(0, Math.min(to - at, zeros.length)));
    at = to;
  };
  for (const run of runs) {
    fill(run.at);
    parts.push(run.bytes);
    at = run.at + run.bytes.length;
  }
  fill(length);
  return new Blob(parts, { type: 'application/octet-stream' });
}
