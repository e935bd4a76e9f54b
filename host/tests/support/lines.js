'use strict';
// Lines of a child's stream, waited on one at a time.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      let end;
      while ((end = partial.indexOf('\n')) >= 0) {
        this.lines.push(partial.slice(0, end));
        partial = partial.slice(end + 1);
      }
      this.wake();
    });
    stream.on('end', () => {
      this.ended = true;
      this.wake();
    });
  }
  wake() {
    for (const waiter of [...this.waiters]) {
      const index = this.lines.findIndex(waiter.match);
      if (index >= 0 || this.ended) {
        const line = index >= 0 ? this.lines.splice(0, index + 1).pop() : null;
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve(line);
      }
    }
  }
  // The next line that `match` accepts (skipping those before it), or null
  // once the stream ended without one.
  next(match = () => true) {
    return new Promise((resolve) => {
      this.waiters.push({ match, resolve });
      this.wake();
    });
  }
  async nextJson(match = () => true) {
    const line = await this.next((text) => {
      try {
        return match(JSON.parse(text));
      } catch {
        return false;
      }
    });
    return line === null ? null : JSON.parse(line);
  }
}

module.exports = { Lines };
