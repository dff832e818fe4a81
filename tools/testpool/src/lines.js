// Splits a byte stream into lines. A partial line is kept until its end arrives; CR before
// the line feed and blank lines are dropped; a line longer than the limit is dropped whole
// (reported once through onLong) and reading resumes after its line feed.
export class LineSplitter {
  constructor({ maxLine = 65536, onLine, onLong }) {
    this.maxLine = maxLine;
    this.onLine = onLine;
    this.onLong = onLong;
    this.partial = '';
    this.skipping = false;
  }

  push(chunk) {
    let text = this.partial + chunk.toString('latin1');
    this.partial = '';
    let start = 0;
    for (;;) {
      const end = text.indexOf('\n', start);
      if (end < 0) break;
      const line = text.slice(start, end);
      start = end + 1;
      if (this.skipping) {
        this.skipping = false;
        continue;
      }
      this.take(line);
    }
    const rest = text.slice(start);
    if (this.skipping) return;
    // One byte of slack for a CR whose line feed is still on its way.
    if (rest.length > this.maxLine + 1) {
      this.skipping = true;
      this.onLong(rest.length);
      return;
    }
    this.partial = rest;
  }

  take(line) {
    const body = line.endsWith('\r') ? line.slice(0, -1) : line;
    if (body.length > this.maxLine) {
      this.onLong(body.length);
      return;
    }
    if (body.trim() === '') return;
    this.onLine(Buffer.from(body, 'latin1').toString('utf8'));
  }
}
