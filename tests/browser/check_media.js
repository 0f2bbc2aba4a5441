// Loads recordings in headless Chromium as a studio's web view would, and reports what the page
// sees: the duration at `loadedmetadata`, the position after a seek to the middle, and the
// position after playing for a while, for each file read from the disk (file://), over HTTP with
// range requests and over HTTP without them (where no MP4 can seek, so no seek is tried).
//
//   node tests/browser/check_media.js FILE...
//
// Prints a JSON array with one object per file and way of reading; exits 2 when Chromium or
// puppeteer-core is missing. Needs Debian's chromium and puppeteer-core (scripts/setup.sh
// installs it into tests/browser/node_modules).

'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.error('puppeteer-core is missing: run scripts/setup.sh');
  process.exit(2);
}
const chromium = '/usr/bin/chromium';
if (!fs.existsSync(chromium)) {
  console.error('chromium is missing: run scripts/setup.sh');
  process.exit(2);
}

function page(tag) {
  return `<!doctype html><html><body><${tag} id="m" preload="auto" muted></${tag}></body></html>`;
}

function contentType(file) {
  return file.endsWith('.m4a') ? 'audio/mp4' : 'video/mp4';
}

// Serves the page at /page.html?tag=... and files by their absolute path, with or without
// range requests (python's http.server has none either).
function serve(ranges) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/page.html') {
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end(page(url.searchParams.get('tag')));
      return;
    }
    const file = decodeURIComponent(url.pathname);
    let size;
    try {
      size = fs.statSync(file).size;
    } catch (e) {
      res.writeHead(404);
      res.end();
      return;
    }
    const range = ranges && /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      const start = range[1] === '' ? size - Number(range[2]) : Number(range[1]);
      const end = range[1] !== '' && range[2] !== '' ? Math.min(Number(range[2]), size - 1) : size - 1;
      res.writeHead(206, {
        'Content-Type': contentType(file),
        'Accept-Ranges': 'bytes',
        'Content-Range': `bytes ${start}-${end}/${size}`,
        'Content-Length': end - start + 1,
      });
      fs.createReadStream(file, {start, end}).pipe(res);
      return;
    }
    const headers = {'Content-Type': contentType(file), 'Content-Length': size};
    if (ranges) headers['Accept-Ranges'] = 'bytes';
    res.writeHead(200, headers);
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page: loads `src`, seeks to the middle when `seek`, plays 1.5 s.
async function inPage(src, seek) {
  const m = document.getElementById('m');
  const result = {durationAtLoad: null, seekTo: null, afterSeek: null, afterPlaying: null, error: null};
  const event = (name, ms) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no ' + name + ' within ' + ms + ' ms')), ms);
      m.addEventListener(name, () => {
        clearTimeout(timer);
        resolve();
      }, {once: true});
      m.addEventListener('error', () => {
        clearTimeout(timer);
        reject(new Error('media error ' + (m.error && m.error.code) + ': ' + (m.error && m.error.message)));
      }, {once: true});
    });
  try {
    const loaded = event('loadedmetadata', 20000);
    m.src = src;
    await loaded;
    result.durationAtLoad = m.duration;
    if (seek) {
      result.seekTo = m.duration / 2;
      const seeked = event('seeked', 20000);
      m.currentTime = result.seekTo;
      await seeked;
    }
    result.afterSeek = m.currentTime;
    await m.play();
    await new Promise((resolve) => setTimeout(resolve, 1500));
    result.afterPlaying = m.currentTime;
    m.pause();
  } catch (e) {
    result.error = String(e && e.message ? e.message : e);
  }
  return result;
}

async function main() {
  const files = process.argv.slice(2).map((f) => path.resolve(f));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu',
           '--allow-file-access-from-files'],
  });
  const withRanges = await serve(true);
  const withoutRanges = await serve(false);
  const results = [];
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'check-media-'));
  try {
    for (const file of files) {
      const tag = file.endsWith('.m4a') ? 'audio' : 'video';
      const local = path.join(tmp, tag + '.html');
      fs.writeFileSync(local, page(tag));
      const ways = [
        {mode: 'file', page: 'file://' + local, src: 'file://' + file, seek: true},
        {mode: 'http-with-ranges', server: withRanges, seek: true},
        {mode: 'http-without-ranges', server: withoutRanges, seek: false},
      ];
      for (const way of ways) {
        let pageUrl = way.page;
        let src = way.src;
        if (way.server) {
          const base = `http://127.0.0.1:${way.server.address().port}`;
          pageUrl = `${base}/page.html?tag=${tag}`;
          src = base + encodeURI(file);
        }
        const tab = await browser.newPage();
        await tab.goto(pageUrl);
        const seen = await tab.evaluate(inPage, src, way.seek);
        await tab.close();
        results.push({file, mode: way.mode, ...seen});
      }
    }
  } finally {
    await browser.close();
    withRanges.close();
    withoutRanges.close();
    fs.rmSync(tmp, {recursive: true, force: true});
  }
  console.log(JSON.stringify(results, null, 1));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
