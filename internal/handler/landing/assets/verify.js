// The file check page: sends the chosen or dropped file to POST /v1/verify/container, shows the
// registry's verdict, its checks and the manifest, and the file's own SHA-256 computed here with
// Web Crypto. Everything is written with textContent: nothing from the file or the answer is
// ever read as HTML.
'use strict';

(() => {
  const kMaxBytes = 32 * 1024 * 1024;
  const kMeaning = {
    VERIFIED: 'The registry stands behind this file: it is intact and its certificate is in good standing.',
    UNTRUSTED: 'Do not rely on this file: a check below failed, so it may have been altered or signed by someone else.',
    REVOKED: 'The registry has withdrawn its certificate for this file: do not rely on it.',
    EXPIRED: 'The certificate for this file has expired: the registry no longer vouches for it.',
    UNKNOWN: 'The registry does not know this file: nobody here vouches for who made it.',
  };
  const kManifestFields = ['asset_name', 'creator', 'issuer', 'created_at', 'asset_size', 'payload_format'];

  const $ = (id) => document.getElementById(id);
  const input = $('file');
  const drop = $('drop');
  const badge = $('badge');
  const meaning = $('meaning');
  const checks = $('checks');

  function setBadge(state, text) {
    badge.className = 'badge badge-' + state.toLowerCase();
    badge.textContent = text;
  }

  function resetResult() {
    checks.replaceChildren();
    for (const field of kManifestFields) $('m-' + field).textContent = '—';
    $('cert-id').textContent = '—';
  }

  function formatSize(n) {
    if (typeof n !== 'number') return '—';
    const units = ['bytes', 'KiB', 'MiB', 'GiB'];
    let v = n;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    const exact = n.toLocaleString('en') + ' bytes';
    return u === 0 ? exact : v.toFixed(1) + ' ' + units[u] + ' (' + exact + ')';
  }

  async function sha256Hex(buffer) {
    if (!window.crypto || !window.crypto.subtle) return 'unavailable (this page needs HTTPS)';
    const digest = await window.crypto.subtle.digest('SHA-256', buffer);
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function showChecks(list) {
    const items = list.map((check) => {
      const li = document.createElement('li');
      li.className = check.passed ? 'pass' : 'fail';
      li.dataset.code = check.code;
      const mark = document.createElement('span');
      mark.className = 'mark';
      mark.textContent = check.passed ? '✓' : '✗';
      mark.setAttribute('aria-label', check.passed ? 'passed' : 'failed');
      const message = document.createElement('span');
      message.className = 'message';
      message.textContent = check.message;
      const code = document.createElement('span');
      code.className = 'code';
      code.textContent = check.code;
      li.append(mark, message, code);
      return li;
    });
    checks.replaceChildren(...items);
  }

  function showAnswer(answer) {
    setBadge(answer.trust_state, answer.trust_state);
    meaning.textContent = kMeaning[answer.trust_state] || '';
    showChecks(answer.checks || []);
    const m = answer.manifest || {};
    for (const field of kManifestFields) {
      const value = m[field];
      $('m-' + field).textContent =
        field === 'asset_size' ? formatSize(value) : value === undefined || value === '' ? '—' : String(value);
    }
    const id = $('cert-id');
    const found = (answer.checks || []).some((c) => c.code === 'CERTIFICATE_FOUND');
    if (found) {
      const a = document.createElement('a');
      a.href = '/v1/certificates/' + encodeURIComponent(answer.certificate_id);
      a.textContent = answer.certificate_id;
      id.replaceChildren(a);
    } else {
      id.textContent = answer.certificate_id + ' (not registered)';
    }
  }

  function showFailure(text) {
    resetResult();
    setBadge('untrusted', 'NOT CHECKED');
    meaning.textContent = text;
  }

  async function check(file) {
    if (!file) return;
    $('file-name').textContent = file.name + ' · ' + formatSize(file.size);
    resetResult();
    setBadge('busy', 'CHECKING…');
    meaning.textContent = 'Checking the file with the registry…';
    $('file-sha256').textContent = 'computing…';
    if (file.size > kMaxBytes) {
      $('file-sha256').textContent = '—';
      return showFailure('This file is larger than 32 MiB: check it with `orvactl verify` instead.');
    }
    const buffer = await file.arrayBuffer();
    const hash = sha256Hex(buffer).catch((e) => 'unavailable (' + e.message + ')');
    let response;
    try {
      response = await fetch('/v1/verify/container', {
        method: 'POST',
        headers: {'Content-Type': 'application/octet-stream'},
        body: buffer,
      });
    } catch (e) {
      $('file-sha256').textContent = await hash;
      return showFailure('The registry could not be reached: ' + e.message);
    }
    const body = await response.json().catch(() => null);
    $('file-sha256').textContent = await hash;
    if (!response.ok) {
      const reason = body && body.error && body.error.message ? body.error.message : 'HTTP ' + response.status;
      return showFailure('The registry could not check this file: ' + reason);
    }
    showAnswer(body);
  }

  input.addEventListener('change', () => check(input.files[0]));
  for (const type of ['dragenter', 'dragover']) {
    drop.addEventListener(type, (e) => {
      e.preventDefault();
      drop.classList.add('dragging');
    });
  }
  for (const type of ['dragleave', 'drop']) {
    drop.addEventListener(type, () => drop.classList.remove('dragging'));
  }
  // A file dropped beside the zone must not replace the page with the file itself.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => e.preventDefault());
  }
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    if (e.dataTransfer && e.dataTransfer.files.length > 0) check(e.dataTransfer.files[0]);
  });
})();
