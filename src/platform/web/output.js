// Standard output and error reach the page as the very bytes the program
// writes, in the order it writes them, for a report equal to the command
// line's: the default joins lines into text and loses what is not UTF-8.
mergeInto(LibraryManager.library, {
  fd_write: function(fd, iov, iovcnt, pnum) {
    var written = 0;
    for (var i = 0; i < iovcnt; i++) {
      var ptr = HEAPU32[(iov + 8 * i) >> 2];
      var len = HEAPU32[(iov + 8 * i + 4) >> 2];
      Module.output(fd, HEAPU8.slice(ptr, ptr + len));
      written += len;
    }
    HEAPU32[pnum >> 2] = written;
    return 0;
  },
});
