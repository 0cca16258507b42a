// The registry's file check page in a real browser: the Debian chromium, driven by
// puppeteer-core (never a downloaded browser). Run by verify_page_test.cpp, which starts the
// registry and prepares the containers:
//
//   node verify_page_test.js URL CASES.json ARTEFACT_DIR
//
// CASES.json lists {name, file, asset_name, certificate_id, trust_state, failing_code,
// failing_message}. For each case the file goes through the page's file input; the badge, the
// failing check's sentence (or every check passing), the manifest fields, the certificate link
// and the file's SHA-256 are asserted, the page must not move when the answer arrives, and a
// screenshot is saved in ARTEFACT_DIR. The page must log no error (a refused inline script or
// style is logged as one). Exit status 0 when every case holds.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const [url, casesFile, outDir] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(casesFile, 'utf8'));
fs.mkdirSync(outDir, {recursive: true});

const kDesktop = {width: 1024, height: 1400};
const kPhone = {width: 375, height: 812, isMobile: true, hasTouch: true, deviceScaleFactor: 2};

// Where the elements below the answer sit; the answer must not move them.
async function anchors(page) {
  return page.evaluate(() => ['.footer', '#checks', '.fields'].map(
      (s) => Math.round(document.querySelector(s).getBoundingClientRect().top)));
}

async function checkCase(browser, c, viewport, suffix) {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewport(viewport);
  const response = await page.goto(url + '/verify', {waitUntil: 'load'});
  assert.equal(response.status(), 200);
  assert.doesNotMatch(response.headers()['content-security-policy'], /unsafe-inline|unsafe-eval/);

  // The file input is the first stop of the keyboard.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'file');

  const before = await anchors(page);
  const input = await page.$('#file');
  await input.uploadFile(c.file);
  await page.waitForFunction(() => {
    const badge = document.getElementById('badge');
    return !badge.classList.contains('badge-idle') && !badge.classList.contains('badge-busy');
  }, {timeout: 15000});
  await page.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.getElementById('file-sha256').textContent));

  const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
  assert.equal(await text('#badge'), c.trust_state);
  assert.equal(await text('#m-asset_name'), c.asset_name);
  assert.equal(await text('#m-creator'), 'Jane Doe');
  assert.equal(await text('#m-issuer'), 'orva-local');
  assert.equal(await text('#m-created_at'), '2026-03-01T12:00:00Z');
  assert.equal(await text('#m-payload_format'), 'video/mp4');
  assert.match(await text('#m-asset_size'), /^1,000 bytes$/);
  const sha = crypto.createHash('sha256').update(fs.readFileSync(c.file)).digest('hex');
  assert.equal(await text('#file-sha256'), sha);

  const checks = await page.$$eval('#checks li', (items) => items.map((li) => ({
    code: li.dataset.code,
    passed: li.classList.contains('pass'),
    message: li.querySelector('.message').textContent,
  })));
  assert.ok(checks.length >= 4, JSON.stringify(checks));
  for (const check of checks) {
    if (check.code === c.failing_code) {
      assert.equal(check.passed, false);
      assert.equal(check.message, c.failing_message);
    } else {
      assert.equal(check.passed, true, JSON.stringify(check));
    }
  }
  if (c.failing_code) assert.ok(checks.some((k) => k.code === c.failing_code), c.failing_code);

  const link = await page.$eval('#cert-id', (e) => {
    const a = e.querySelector('a');
    return a ? a.getAttribute('href') : null;
  });
  if (c.certificate_id) {
    assert.equal(link, '/v1/certificates/' + c.certificate_id);
  } else {
    assert.equal(link, null);
    assert.match(await text('#cert-id'), /\(not registered\)$/);
  }

  assert.deepEqual(await anchors(page), before, 'the answer moved the page');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  assert.equal(overflow, false, 'wider than the screen');
  assert.deepEqual(errors, []);
  await page.screenshot({path: path.join(outDir, 'verify-' + c.name + suffix + '.png'), fullPage: true});
  await page.close();
}

// A run that hangs ends itself, and its browser with it, well before the driver gives up.
let browser;
setTimeout(() => {
  console.log('FAIL the run took longer than 180 s');
  if (browser && browser.process()) browser.process().kill('SIGKILL');
  process.exit(1);
}, 180000).unref();

(async () => {
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    // Root in a container has no user namespaces for the browser's sandbox.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  let failed = 0;
  try {
    for (const c of cases) {
      for (const [viewport, suffix] of [[kDesktop, ''], [kPhone, '-phone']]) {
        try {
          await checkCase(browser, c, viewport, suffix);
          console.log('ok   ' + c.name + suffix);
        } catch (e) {
          failed++;
          console.log('FAIL ' + c.name + suffix + ': ' + (e.stack || e));
        }
      }
    }
  } finally {
    await browser.close();
  }
  process.exit(failed === 0 ? 0 : 1);
})().catch((e) => {
  console.log('FAIL ' + (e.stack || e));
  process.exit(1);
});
