// A patch set on the page: the order its files are applied in, and the two
// ways it can come with the page's address. A link carries the files
// themselves in its fragment, which browsers never send to a server:
//
//   #patches=BASE64URL  of  [1][method][payload][CRC-32 of all before it]
//
// The method is 0 for a payload as it is, 1 for one deflated (raw
// deflate). The payload is the number of files, then each file's name
// (UTF-8) and bytes, each as its length and then itself; every number is
// unsigned LEB128. The check word makes a link cut short or changed in any
// byte fail as a whole, before anything is read from it.

const LINK_KEY = 'patches';
const FORMAT = 1;
const STORED = 0;
const DEFLATED = 1;
// What one set may hold, inflated: far more than any set of patch files
// needs, far less than would strain the page.
const MOST_SET_BYTES = 32 << 20;
// Longer addresses than this are cut or refused by browsers and mail.
const LONGEST_LINK = 2000000;

const DAMAGED = 'This link\'s patch files are incomplete or damaged, perhaps cut short when ' +
    'the link was copied: nothing was loaded. Ask for the link again.';
const TOO_LARGE = `This link holds more than ${MOST_SET_BYTES >> 20} MiB of patch files: nothing was loaded.`;

export class SetError extends Error {}

// The number mkpatch puts before a numbered name's extension: FIX12.PAT.
function numberIn(name) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const digits = /\d+$/.exec(stem);
  return digits ? { before: stem.slice(0, digits.index), number: BigInt(digits[0]) } : null;
}

// FIX1.PAT, FIX2.PAT, ..., FIX10.PAT; names without a number by name.
export function inSetOrder(files) {
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return [...files].sort((a, b) => {
    const x = numberIn(a.name);
    const y = numberIn(b.name);
    if (x && y && x.before === y.before && x.number !== y.number) return x.number < y.number ? -1 : 1;
    return byName(a, b);
  });
}

// ---------------------------------------------------------------------------
// The check word and the link's text.

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function toBase64Url(bytes) {
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64Url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// ---------------------------------------------------------------------------
// The payload.

function numberBytes(value) {
  const out = [];
  for (; value >= 0x80; value = Math.floor(value / 0x80)) out.push((value % 0x80) | 0x80);
  out.push(value);
  return Uint8Array.from(out);
}

function payloadOf(files) {
  const parts = [numberBytes(files.length)];
  for (const { name, bytes } of files) {
    const encodedName = new TextEncoder().encode(name);
    parts.push(numberBytes(encodedName.length), encodedName, numberBytes(bytes.length), bytes);
  }
  return joinBytes(parts);
}

export function joinBytes(parts) {
  const all = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

function readPayload(payload) {
  let at = 0;
  const number = () => {
    let value = 0;
    for (let scale = 1; ; scale *= 0x80) {
      if (at >= payload.length || scale > 2 ** 35) throw new SetError(DAMAGED);
      const byte = payload[at++];
      value += (byte & 0x7f) * scale;
      if (byte < 0x80) return value;
    }
  };
  const take = (length) => {
    if (length > payload.length - at) throw new SetError(DAMAGED);
    at += length;
    return payload.subarray(at - length, at);
  };
  const files = [];
  for (let count = number(); files.length < count;) {
    const name = new TextDecoder('utf-8', { fatal: true }).decode(take(number()));
    files.push({ name, bytes: take(number()).slice() });
  }
  if (at !== payload.length) throw new SetError(DAMAGED);
  return files;
}

async function transformed(bytes, stream, most) {
  const reader = new Blob([bytes]).stream().pipeThrough(stream).getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return joinBytes(chunks);
    total += value.length;
    if (total > most) {
      reader.cancel();
      throw new SetError(TOO_LARGE);
    }
    chunks.push(value);
  }
}

// ---------------------------------------------------------------------------

// The page's own address with the set in its fragment.
export async function linkFor(files, address) {
  const payload = payloadOf(files);
  let method = STORED;
  let body = payload;
  if (typeof CompressionStream === 'function') {
    method = DEFLATED;
    body = await transformed(payload, new CompressionStream('deflate-raw'), Infinity);
  }
  const framed = joinBytes([Uint8Array.of(FORMAT, method), body, new Uint8Array(4)]);
  new DataView(framed.buffer).setUint32(framed.length - 4, crc32(framed.subarray(0, -4)), true);
  const url = new URL(address);
  url.search = '';
  url.hash = `${LINK_KEY}=${toBase64Url(framed)}`;
  const link = url.href;
  if (link.length > LONGEST_LINK) {
    throw new SetError(`These patch files are too large for a link (${link.length} characters; ` +
        `browsers take ${LONGEST_LINK} at most): hand over the files themselves.`);
  }
  return link;
}

// The set a link carries ({ name, bytes } in the order given), or null
// where the fragment holds none.
export async function setFromFragment(fragment) {
  const prefix = `#${LINK_KEY}=`;
  if (!fragment.startsWith(prefix)) return null;
  const framed = fromBase64Url(fragment.slice(prefix.length));
  if (!framed || framed.length < 6) throw new SetError(DAMAGED);
  const view = new DataView(framed.buffer, framed.byteOffset, framed.length);
  if (view.getUint32(framed.length - 4, true) !== crc32(framed.subarray(0, -4))) {
    throw new SetError(DAMAGED);
  }
  const [format, method] = framed;
  if (format !== FORMAT || (method !== STORED && method !== DEFLATED)) {
    throw new SetError('This link was made by a newer version of this page: open it where it was made.');
  }
  const body = framed.subarray(2, -4);
  try {
    if (method === DEFLATED && typeof DecompressionStream !== 'function') {
      throw new SetError('This browser cannot unpack the link\'s patch files: open it in a newer browser.');
    }
    const payload = method === STORED ? body
      : await transformed(body, new DecompressionStream('deflate-raw'), MOST_SET_BYTES);
    const files = readPayload(payload);
    if (files.length === 0) throw new SetError(DAMAGED);
    return files.map(({ name, bytes }) => ({ name: plainName(name), bytes }));
  } catch (error) {
    // What the browser's own unpacking or decoding throws means damage too.
    throw error instanceof SetError ? error : new SetError(DAMAGED);
  }
}

// A name from outside the page runs as one file's name: its last part.
function plainName(name) {
  const last = name.split(/[/\\]/).pop();
  if (!last || last === '.' || last === '..') throw new SetError(DAMAGED);
  return last;
}

function lastPart(url, given) {
  try {
    return plainName(decodeURIComponent(url.pathname));
  } catch {
    return plainName(given);
  }
}

// The set an author names in the page's address, ?patch=FIX1.PAT&patch=...,
// fetched from beside the page: from its own origin only.
export async function setFromQuery(search, address) {
  const named = new URLSearchParams(search).getAll('patch');
  if (named.length === 0) return null;
  const page = new URL(address);
  const files = [];
  for (const name of named) {
    const url = new URL(name, page);
    if (url.origin !== page.origin) {
      throw new SetError(`${name}: this page fetches patch files from its own server only: nothing was loaded.`);
    }
    let response;
    try {
      response = await fetch(url, { credentials: 'same-origin' });
    } catch {
      throw new SetError(`${name} could not be fetched (the server cannot be reached): nothing was loaded.`);
    }
    if (!response.ok) {
      throw new SetError(`${name} could not be fetched (the server answered ${response.status}` +
          `${response.statusText ? ` ${response.statusText}` : ''}): nothing was loaded.`);
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length > MOST_SET_BYTES) {
      throw new SetError(`${name} is too large to be a patch file: nothing was loaded.`);
    }
    files.push({ name: lastPart(url, name), bytes });
  }
  return files;
}
