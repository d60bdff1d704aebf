// One reader of a run's files: the run's worker asks several of these for
// slices at once, since one browser read at a time leaves most of the
// browser's reading speed unused. Each slice goes back whole, its buffer
// handed over rather than copied.
'use strict';

let files = [];

self.onmessage = ({ data }) => {
  if (data.files) {
    files = data.files;
    return;
  }
  const { id, input, at, count } = data;
  let buffer = null;
  try {
    buffer = new FileReaderSync().readAsArrayBuffer(files[input].slice(at, at + count));
  } catch {
    // The file was changed or removed since it was picked: the run says so.
  }
  postMessage({ id, buffer }, buffer ? [buffer] : []);
};
