// A run's reads of the page's files. The browser gives one reader a few
// hundred MB/s, several together four or five times that, so the run's
// worker hands blocks of the files to a few readers (reader.js) at once and,
// where the program reads a file in order, asks for the blocks after the one
// it needs too. The program waits for each read (it is built to pause
// there) and gets the same bytes as from one read of the file.
'use strict';

const BLOCK_BYTES = 4 << 20;
// Readers of one run: more gain little, as the browser's own copying
// becomes the limit.
const MOST_READERS = 8;
// Blocks held at once over all of a run's files, read or being read: the
// memory read-ahead may take.
const MOST_BLOCKS = 24;

class ReadPool {
  constructor(files) {
    this.files = files;
    this.mostReaders = Math.max(1, Math.min(MOST_READERS, navigator.hardwareConcurrency || 1));
    this.readers = [];
    this.idle = [];
    this.waiting = [];  // blocks for the next free reader, needed ones first
    this.blocks = new Map();
    this.sent = new Map();
    this.streams = new Map();  // per file: the last block read, how long in order
    this.nextId = 0;
    this.clock = 0;
  }

  // The bytes of `count` from `at` in file `input`, as pieces in order; fewer
  // at the file's end, and null where the browser could not read them.
  async read(input, at, count) {
    const end = Math.min(at + count, this.files[input].size);
    if (at >= end) return [];
    const first = Math.floor(at / BLOCK_BYTES);
    const last = Math.floor((end - 1) / BLOCK_BYTES);
    const needed = [];
    for (let index = first; index <= last; ++index) needed.push(this.request(input, index, true));
    this.readAhead(input, first, last);
    const pieces = [];
    for (const block of needed) {
      await block.arrived;
      block.used = ++this.clock;
      if (!block.bytes) break;
      const start = block.index * BLOCK_BYTES;
      pieces.push(block.bytes.subarray(Math.max(at, start) - start, Math.min(end, start + BLOCK_BYTES) - start));
    }
    this.forget(input, first);
    return pieces.length > 0 ? pieces : null;
  }

  // In order, each read asks for twice as many blocks ahead as the one
  // before, up to its share of what may be held: the files read past their
  // first block share it.
  readAhead(input, first, last) {
    const stream = this.streams.get(input) || { last: -1, run: 0 };
    this.streams.set(input, stream);
    const inOrder = first === stream.last || first === stream.last + 1;
    stream.run = inOrder ? stream.run + 1 : 0;
    stream.last = last;
    const longer = [...this.streams.values()].filter((each) => each.last > 0).length;
    const share = Math.max(1, Math.floor(MOST_BLOCKS / Math.max(1, longer)) - (last - first + 1));
    const ahead = inOrder ? Math.min(share, 2 * this.mostReaders, 2 ** stream.run) : 0;
    for (let index = last + 1; index <= last + ahead; ++index) this.request(input, index, false);
  }

  request(input, index, needed) {
    const key = `${input}/${index}`;
    let block = this.blocks.get(key);
    if (block) {
      if (needed && block.state === 'waiting') {
        this.waiting.splice(this.waiting.indexOf(block), 1);
        this.waiting.unshift(block);
      }
      return block;
    }
    if (!needed && index * BLOCK_BYTES >= this.files[input].size) return null;
    block = { key, input, index, state: 'waiting', bytes: null, used: ++this.clock };
    block.arrived = new Promise((resolve) => { block.resolve = resolve; });
    this.blocks.set(key, block);
    if (needed) this.waiting.unshift(block); else this.waiting.push(block);
    this.dispatch();
    return block;
  }

  dispatch() {
    if (this.idle.length === 0 && this.waiting.length > 0 && this.readers.length < this.mostReaders) {
      this.addReader();
    }
    while (this.idle.length > 0 && this.waiting.length > 0) {
      const reader = this.idle.pop();
      const block = this.waiting.shift();
      block.state = 'reading';
      const id = this.nextId++;
      this.sent.set(id, { block, reader });
      reader.postMessage({ id, input: block.input, at: block.index * BLOCK_BYTES, count: BLOCK_BYTES });
    }
  }

  addReader() {
    const reader = new Worker('reader.js');
    reader.postMessage({ files: this.files });
    reader.onmessage = ({ data }) => {
      const { block } = this.sent.get(data.id);
      this.sent.delete(data.id);
      block.state = 'read';
      block.bytes = data.buffer ? new Uint8Array(data.buffer) : null;
      block.resolve();
      this.idle.push(reader);
      this.dispatch();
    };
    this.readers.push(reader);
    this.idle.push(reader);
  }

  // Blocks before the one just read are done with, where the file is read
  // in order; past the limit, those used longest ago go.
  forget(input, first) {
    for (const block of this.blocks.values()) {
      if (block.input === input && block.index < first && block.state === 'read') {
        this.blocks.delete(block.key);
      }
    }
    if (this.blocks.size <= MOST_BLOCKS) return;
    const read = [...this.blocks.values()].filter((block) => block.state === 'read');
    read.sort((a, b) => a.used - b.used);
    for (const block of read.slice(0, this.blocks.size - MOST_BLOCKS)) this.blocks.delete(block.key);
  }
}
