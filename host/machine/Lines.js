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

// The lines a process writes into a file, followed as the file grows
// (inotify through fs.watch) until `ended` resolves.
class FileLines extends Lines {
  constructor(file, ended) {
    const { PassThrough } = require('node:stream');
    const fs = require('node:fs');
    const stream = new PassThrough();
    super(stream);
    let offset = 0;
    const pull = () => {
      let data;
      try {
        data = fs.readFileSync(file);
      } catch {
        return;
      }
      if (data.length > offset) {
        stream.write(data.subarray(offset));
        offset = data.length;
      }
    };
    const watcher = fs.watch(file, pull);
    watcher.unref(); // a kept machine's services outlive this process
    pull();
    ended.then(() => {
      pull();
      watcher.close();
      stream.end();
    });
  }
}

module.exports = { Lines, FileLines };
