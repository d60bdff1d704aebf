// One run of one program (patch or mkpatch) on the page's files, which the
// program reads in place through the web host. The worker reports how far
// its reading has got, then the run's output, status and what it wrote, and
// is ended by the page.
'use strict';

// How often, at most, progress reaches the page.
const PROGRESS_MS = 100;

self.onmessage = (event) => {
  const { program, words, inputs } = event.data;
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
      const status = self.Module.callMain(words);
      self.Module._WebTellWritten();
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
    },
  };
  importScripts(`${program}.js`);
};

// The file as the run left it, by the rules of the host's image
// (src/image.hpp): slices of the original below `kept` where nothing was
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
