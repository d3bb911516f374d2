// Runs M-Lab's own ndt7 JavaScript client (@m-lab/ndt7 0.0.6) against an
// ndt7 server found through a Locate URL, and prints one JSON line with
// what it saw:
//   node run-peer.js LOCATE_URL ws|wss [download|upload|both]
// For wss, NODE_EXTRA_CA_CERTS names the CA that signed the server's
// certificate. Exit status 0 when every test that ran completed.
'use strict';
const ndt7 = require('@m-lab/ndt7');

const [locate, protocol = 'wss', which = 'both'] = process.argv.slice(2);
if (!locate) {
  console.error('usage: node run-peer.js LOCATE_URL ws|wss [download|upload|both]');
  process.exit(2);
}

const result = {download: null, upload: null, errors: []};
const summary = (last) => {
  const out = {complete: true};
  const c = last.LastClientMeasurement;
  const s = last.LastServerMeasurement;
  if (c) {
    out.clientMbps = c.MeanClientMbps;
    out.clientBytes = c.NumBytes;
    out.clientSeconds = c.ElapsedTime;
  }
  if (s && s.TCPInfo) {
    const t = s.TCPInfo;
    const bytes = s.Test === 'upload' ? t.BytesReceived : t.BytesAcked;
    out.serverMbps = t.ElapsedTime > 0 ? bytes * 8 / t.ElapsedTime : null;
    out.minRttMs = t.MinRTT / 1000;
    out.serverTest = s.Test;
  }
  return out;
};
let minRtt = Infinity;
const config = {
  userAcceptedDataPolicy: true,
  protocol,
  loadbalancer: locate,
  metadata: {client_name: 'lumora-peer-test'},
};
const callbacks = {
  error: (err) => result.errors.push(String(err)),
  downloadMeasurement: (m) => {
    if (m.Source === 'server' && m.Data.TCPInfo) minRtt = Math.min(minRtt, m.Data.TCPInfo.MinRTT);
  },
  downloadComplete: (last) => {
    result.download = summary(last);
    if (isFinite(minRtt)) result.download.minRttMs = minRtt / 1000;
  },
  uploadComplete: (last) => {
    result.upload = summary(last);
  },
};

(async () => {
  const urls = ndt7.discoverServerURLs(config, callbacks);
  let rc = 0;
  if (which !== 'upload') rc += await ndt7.downloadTest(config, callbacks, urls);
  if (which !== 'download') rc += await ndt7.uploadTest(config, callbacks, urls);
  console.log(JSON.stringify(result));
  const ok = rc === 0 && result.errors.length === 0 &&
      (which === 'upload' || result.download) && (which === 'download' || result.upload);
  process.exit(ok ? 0 : 1);
})().catch((err) => {
  result.errors.push(String(err));
  console.log(JSON.stringify(result));
  process.exit(1);
});
