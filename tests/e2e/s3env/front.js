// The local S3 endpoint for end-to-end tests: a TLS front on 127.0.0.1:443
// that checks every request's Signature Version 4 as S3 does, can inject
// faults, records what it saw, and hands verified requests to s3rver (path
// style, without authentication) on a loopback port.
//
// usage: node front.js CERT KEY S3RVER_DIR CONTROL_PORT S3RVER_PORT [SERVICE_PORT]
// On SERVICE_PORT (another TLS port) it answers as an S3-compatible service
// of its own would: path style, any host name, signed for `service` region.
// Control API (plain HTTP on 127.0.0.1:CONTROL_PORT):
//   POST /reset              forget faults, regions and the request log
//   POST /regions            place buckets in regions: {buckets: {name: {region,
//                            form}}, service} (see regionAnswer)
//   POST /faults             add fault rules (JSON array, see matchFault)
//   POST /credentials        set the accepted keys {id: {secret, token}}
//   POST /objects            describe objects as S3 would (JSON array, see objectMeta)
//   DELETE /objects          forget those descriptions (a reset keeps them)
//   GET  /log                the requests seen so far (JSON; `sent`: body bytes sent)
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');
const { Crc32c } = require('@aws-crypto/crc32c');
const { Crc64Nvme } = require('@aws-sdk/crc64-nvme');
const zlib = require('zlib');

const [certFile, keyFile, dataDir, controlPort, s3rverPort, servicePort] = process.argv.slice(2);
// S3's own names: "[bucket.]s3[.region].amazonaws.com", the global endpoint
// without a region.
const AWS_HOST = /^(?:(.+)\.)?s3(?:\.([a-z0-9-]+))?\.amazonaws\.com$/;
const EMPTY_SHA256 = crypto.createHash('sha256').update('').digest('hex');

let faults = [];
let log = [];
let keys = { AKIDTEST: { secret: 'SECRETTEST' } };
let requestCounter = 0;
// Buckets placed in a region other than us-east-1: {bucket: {region, form}};
// the region a configured service signs for.
let bucketRegions = {};
let serviceRegion = 'us-east-1';
// What S3 says of an object besides its bytes, by "bucket/key": {etag (an
// ETag to show instead of s3rver's MD5 one, as for a multipart upload; If-
// Match is checked against it), checksum: {algorithm (CRC64NVME, CRC32,
// CRC32C, SHA1, SHA256), type (default FULL_OBJECT), value (default: the
// object's own)}}. As S3 does, the checksum is sent only to a HEAD or a GET
// of the whole object that asks with x-amz-checksum-mode: ENABLED.
let objectMeta = {};

async function checksumOf(algorithm, data) {
  const big = (n, bytes) => { const b = Buffer.alloc(bytes); b.writeUIntBE(n, 0, bytes); return b; };
  switch (algorithm) {
    case 'CRC32': return big(zlib.crc32(data), 4).toString('base64');
    case 'CRC32C': { const c = new Crc32c(); c.update(data); return big(c.digest(), 4).toString('base64'); }
    case 'CRC64NVME': { const c = new Crc64Nvme(); c.update(data); return Buffer.from(await c.digest()).toString('base64'); }
    case 'SHA1': return crypto.createHash('sha1').update(data).digest('base64');
    case 'SHA256': return crypto.createHash('sha256').update(data).digest('base64');
  }
  throw new Error('unknown algorithm ' + algorithm);
}

function fetchWhole(path) {
  return new Promise((ok, fail) => {
    http.get({ host: '127.0.0.1', port: s3rverPort, path }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok(Buffer.concat(chunks)));
    }).on('error', fail);
  });
}

function errorXml(code, message, extra = '') {
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${message}</Message>${extra}` +
    '<RequestId>FRONTREQ</RequestId></Error>';
}

function sendError(res, status, code, message, requestId, extra, headers = {}) {
  const body = errorXml(code, message, extra);
  res.writeHead(status, { 'Content-Type': 'application/xml', 'x-amz-request-id': requestId,
    'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// Splits the request into bucket, key path and query, by the Host header.
// At S3's names `aws` is set and `hostRegion` is the region of a regional
// name (null at the global endpoint); any other host is a configured
// service, addressed in path style.
function route(req) {
  const host = (req.headers.host || '').replace(/:443$/, '');
  const q = req.url.indexOf('?');
  const path = q < 0 ? req.url : req.url.slice(0, q);
  const query = q < 0 ? '' : req.url.slice(q + 1);
  const aws = AWS_HOST.exec(host);
  const base = { host, path, query, aws: !!aws, hostRegion: aws ? aws[2] || null : null };
  if (aws && aws[1]) return { ...base, bucket: aws[1], keyPath: path };
  const m = /^\/([^/]*)(\/.*)?$/.exec(path);
  return { ...base, bucket: m ? decodeURIComponent(m[1]) : '', keyPath: m && m[2] || '/' };
}

function scopeRegion(req) {
  const m = /Credential=[^/]+\/\d{8}\/([^/]+)\/s3\/aws4_request/.exec(req.headers.authorization || '');
  return m ? m[1] : null;
}

// How S3 answers a request that is not where its bucket is, as [status,
// code, message, extra XML, headers], or null when the request is in the
// right place. A bucket's `form` says how its region answers at the global
// endpoint: 'redirect' (301 with x-amz-bucket-region and the Endpoint),
// 'redirect-body' (301 with the Endpoint alone), 'malformed' (400
// AuthorizationHeaderMalformed naming the Region, as a virtual host's DNS
// leads there) or 'illegal' (400 IllegalLocationConstraintException, as the
// regions opened since 2019 answer; a HEAD of the bucket tells the region).
// A regional endpoint of another region always redirects with the header.
function regionAnswer(req, r, scope) {
  const home = bucketRegions[r.bucket];
  const region = r.aws ? (home ? home.region : 'us-east-1') : serviceRegion;
  const malformed = [400, 'AuthorizationHeaderMalformed',
    `The authorization header is malformed; the region '${scope}' is wrong; expecting '${region}'`,
    `<Region>${region}</Region>`, {}];
  const hostRegion = r.aws ? r.hostRegion || 'us-east-1' : serviceRegion;
  if (hostRegion === region) return scope && scope !== region ? malformed : null;
  const vhost = /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/.test(r.bucket);
  const endpoint = (vhost ? r.bucket + '.' : '') + `s3.${region}.amazonaws.com`;
  const redirect = [301, 'PermanentRedirect', 'The bucket you are attempting to access must be ' +
    'addressed using the specified endpoint. Please send all future requests to this endpoint.',
    `<Endpoint>${endpoint}</Endpoint><Bucket>${r.bucket}</Bucket>`,
    { 'x-amz-bucket-region': region }];
  const form = r.hostRegion === null && home ? home.form : 'redirect';
  if (form === 'redirect-body') return [...redirect.slice(0, 4), {}];
  if (form === 'malformed') return malformed;
  if (form === 'illegal') {
    if (req.method === 'HEAD' && r.keyPath === '/') return [301, '', '', '', redirect[4]];
    return [400, 'IllegalLocationConstraintException', `The ${region} location constraint is ` +
      'incompatible for the region specific endpoint this request was sent to.', '', {}];
  }
  return redirect;
}

function parseQuery(query) {
  const out = {};
  if (!query) return out;
  for (const part of query.split('&')) {
    const eq = part.indexOf('=');
    const name = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    out[name] = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
  }
  return out;
}

function amzDateToDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  return m ? new Date(Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6])) : null;
}

// Recomputes the signature with the official signer; returns an error code
// or null when the request is authentic.
async function verify(req, r) {
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([a-z0-9-]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return ['AccessDenied', 'Missing or malformed Authorization'];
  const [, id, , region, signedHeaders] = m;
  const key = keys[id];
  if (!key) return ['InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  // A read has no body; an upload's body is checked where it is read.
  const payload = req.headers['x-amz-content-sha256'];
  const uploadPayload = req.method === 'PUT' &&
    (/^[0-9a-f]{64}$/.test(payload) || payload === 'UNSIGNED-PAYLOAD' ||
     payload === 'STREAMING-UNSIGNED-PAYLOAD-TRAILER');
  if (payload !== EMPTY_SHA256 && !uploadPayload) return ['XAmzContentSHA256Mismatch', 'bad payload hash'];
  const date = amzDateToDate(req.headers['x-amz-date']);
  if (!date || Math.abs(Date.now() - date) > 15 * 60 * 1000) {
    // As S3 words it: the request's time, the server's, and the limit.
    const iso = (d) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
    return ['RequestTimeTooSkewed',
      'The difference between the request time and the current time is too large.',
      `<RequestTime>${req.headers['x-amz-date'] || ''}</RequestTime>` +
      `<ServerTime>${iso(new Date())}</ServerTime>` +
      '<MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds>'];
  }
  const headers = {};
  for (const name of signedHeaders.split(';')) {
    if (name === 'x-amz-date' || name === 'x-amz-security-token') continue;
    if (req.headers[name] === undefined) return ['AccessDenied', 'signed header missing: ' + name];
    headers[name] = req.headers[name];
  }
  if ((req.headers['x-amz-security-token'] || '') !== (key.token || '')) {
    return ['InvalidToken', 'The provided token is malformed or otherwise invalid.'];
  }
  const signer = new SignatureV4({
    credentials: { accessKeyId: id, secretAccessKey: key.secret, sessionToken: key.token },
    region, service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: true,
  });
  const signed = await signer.sign({ method: req.method, protocol: 'https:', hostname: r.host,
    path: r.path, query: parseQuery(r.query), headers },
    { signingDate: date, signableHeaders: new Set(Object.keys(headers)) });
  // The signer separates the parts with ", "; S3 accepts both forms.
  if (signed.headers.authorization.replace(/, /g, ',') !== auth.replace(/, /g, ',')) {
    return ['SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

// A rule: {method?, bucket?, path? (regex on the key path), range? (regex on
// the Range header), times (default 1), body or bodyBase64 (an answer to send
// instead, with status or 200),
// status + code (error document), status + empty (no body), cut (bytes of the
// body to send before closing), stall (bytes before going silent),
// upstreamRange (the range to fetch instead of the asked one), headers (answer
// headers to replace; null removes one)}: the last two make a misbehaving
// server or cache.
function matchFault(req, r) {
  for (const f of faults) {
    if ((f.times ?? 1) <= 0) continue;
    if (f.method && f.method !== req.method) continue;
    if (f.bucket && f.bucket !== r.bucket) continue;
    if (f.path && !new RegExp(f.path).test(r.keyPath)) continue;
    if (f.range && !new RegExp(f.range).test(req.headers.range || '')) continue;
    f.times = (f.times ?? 1) - 1;
    return f;
  }
  return null;
}

async function forward(req, res, r, fault, requestId, entry) {
  const objectPath = '/' + encodeURIComponent(r.bucket) + (r.keyPath === '/' ? '' : r.keyPath);
  const path = objectPath + (r.query ? '?' + r.query : '');
  const headers = {};
  for (const name of ['range', 'if-match', 'if-none-match']) {
    if (req.headers[name] !== undefined) headers[name] = req.headers[name];
  }
  if (fault && fault.upstreamRange) headers.range = fault.upstreamRange;
  // s3rver reads a suffix range ("the last n bytes") as "bytes 0-n"; S3
  // answers the last n bytes.
  const suffix = /^bytes=-(\d+)$/.exec(headers.range || '');
  if (suffix) {
    const length = await new Promise((ok) => {
      http.request({ host: '127.0.0.1', port: s3rverPort, method: 'HEAD', path: objectPath },
        (h) => { h.resume(); ok(+h.headers['content-length'] || 0); }).on('error', () => ok(0)).end();
    });
    if (length > 0) headers.range = `bytes=${Math.max(0, length - +suffix[1])}-${length - 1}`;
  }
  const meta = objectMeta[r.bucket + r.keyPath];
  const extra = {};
  // As S3 does, a HEAD of the bucket tells its region.
  if (req.method === 'HEAD' && r.keyPath === '/') {
    extra['x-amz-bucket-region'] = r.aws ? (bucketRegions[r.bucket] || {}).region || 'us-east-1'
      : serviceRegion;
  }
  if (meta && meta.etag) {
    if (headers['if-match'] !== undefined && headers['if-match'] !== meta.etag) {
      entry.status = 412;
      return sendError(res, 412, 'PreconditionFailed',
        'At least one of the pre-conditions you specified did not hold', requestId);
    }
    delete headers['if-match'];
    extra.etag = meta.etag;
  }
  if (meta && meta.checksum && req.headers['x-amz-checksum-mode'] === 'ENABLED' &&
      (req.method === 'HEAD' || headers.range === undefined)) {
    const c = meta.checksum;
    const value = c.value ?? await checksumOf(c.algorithm, await fetchWhole(objectPath));
    extra['x-amz-checksum-' + c.algorithm.toLowerCase()] = value;
    extra['x-amz-checksum-type'] = c.type || 'FULL_OBJECT';
  }
  const up = http.request({ host: '127.0.0.1', port: s3rverPort, method: req.method, path, headers },
    (upRes) => {
      // s3rver answers a range on an empty object with a body it never
      // sends; S3 answers 416.
      if (/\/0$/.test(upRes.headers['content-range'] || '')) {
        upRes.destroy();
        return sendError(res, 416, 'InvalidRange', 'The requested range is not satisfiable', requestId);
      }
      // s3rver ignores If-Match; S3 answers 412 (unless a fault makes this
      // a server that ignores it).
      const ifMatch = req.headers['if-match'];
      if (ifMatch !== undefined && !extra.etag && !(fault && fault.headers) &&
          upRes.statusCode < 300 && upRes.headers.etag !== ifMatch) {
        upRes.destroy();
        entry.upstreamStatus = 412;
        return sendError(res, 412, 'PreconditionFailed',
          'At least one of the pre-conditions you specified did not hold', requestId);
      }
      const h = { ...upRes.headers, 'x-amz-request-id': requestId, ...extra };
      delete h['x-amz-id-2'];
      entry.sent = 0;
      entry.upstreamStatus = upRes.statusCode;
      for (const [name, value] of Object.entries((fault && fault.headers) || {})) {
        if (value === null) delete h[name]; else h[name] = value;
      }
      res.writeHead(upRes.statusCode, upRes.statusMessage, h);
      if (fault && (fault.cut !== undefined || fault.stall !== undefined)) {
        const limit = fault.cut ?? fault.stall;
        let sent = 0;
        upRes.on('data', (chunk) => {
          if (sent >= limit) return;
          const part = chunk.subarray(0, limit - sent);
          sent += part.length;
          entry.sent += part.length;
          // Close only once the part has left, so the client sees it.
          const cut = sent >= limit && fault.cut !== undefined;
          res.write(part, () => { if (cut) res.socket.destroy(); });
        });
        return;
      }
      if (fault && fault.rate) {
        // At most `rate` bytes a second for this answer.
        upRes.on('data', (chunk) => {
          entry.sent += chunk.length;
          upRes.pause();
          res.write(chunk);
          setTimeout(() => upRes.resume(), (chunk.length * 1000) / fault.rate);
        });
        upRes.on('end', () => res.end());
        return;
      }
      upRes.on('data', (chunk) => { entry.sent += chunk.length; });
      upRes.pipe(res);
    });
  up.on('error', (e) => sendError(res, 502, 'BadGateway', String(e), requestId));
  up.end();
}

function readBody(req) {
  return new Promise((ok, fail) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => ok(Buffer.concat(chunks)));
    req.on('error', fail);
  });
}

// An upload (PutObject), as the AWS CLI sends it: a plain body checked
// against its signed SHA-256, or aws-chunked with its checksum in a trailer.
// A checksum sent with it (x-amz-checksum-<algorithm>, as a header or the
// trailer) is checked, then kept and given to later reads as S3 does.
async function upload(req, res, r, requestId, entry) {
  let body = await readBody(req);
  const headers = { ...req.headers };
  if ((req.headers['content-encoding'] || '').split(',').map((e) => e.trim()).includes('aws-chunked')) {
    const data = [];
    let at = 0;
    for (;;) {
      const eol = body.indexOf('\r\n', at);
      const size = parseInt(body.subarray(at, eol).toString().split(';')[0], 16);
      at = eol + 2;
      if (!(size > 0)) break;
      data.push(body.subarray(at, at + size));
      at += size + 2;
    }
    for (const line of body.subarray(at).toString().split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    body = Buffer.concat(data);
  } else if (/^[0-9a-f]{64}$/.test(req.headers['x-amz-content-sha256']) &&
             crypto.createHash('sha256').update(body).digest('hex') !== req.headers['x-amz-content-sha256']) {
    entry.status = 400;
    return sendError(res, 400, 'XAmzContentSHA256Mismatch', 'bad payload hash', requestId);
  }
  let checksum = null;
  for (const algorithm of ['CRC64NVME', 'CRC32', 'CRC32C', 'SHA1', 'SHA256']) {
    const value = headers['x-amz-checksum-' + algorithm.toLowerCase()];
    if (value === undefined) continue;
    if (value !== await checksumOf(algorithm, body)) {
      entry.status = 400;
      return sendError(res, 400, 'BadDigest',
        `The ${algorithm} you specified did not match the calculated checksum.`, requestId);
    }
    checksum = { algorithm, value };
  }
  const objectPath = '/' + encodeURIComponent(r.bucket) + r.keyPath;
  const up = http.request({ host: '127.0.0.1', port: s3rverPort, method: 'PUT', path: objectPath,
    headers: { 'content-length': body.length } }, (upRes) => {
    entry.upstreamStatus = upRes.statusCode;
    if (upRes.statusCode < 300) {
      delete objectMeta[r.bucket + r.keyPath];
      if (checksum) objectMeta[r.bucket + r.keyPath] = { checksum };
    }
    const h = { ...upRes.headers, 'x-amz-request-id': requestId };
    if (checksum) h['x-amz-checksum-' + checksum.algorithm.toLowerCase()] = checksum.value;
    res.writeHead(upRes.statusCode, upRes.statusMessage, h);
    upRes.pipe(res);
  });
  up.on('error', (e) => sendError(res, 502, 'BadGateway', String(e), requestId));
  up.end(body);
}

async function handle(req, res) {
  const r = route(req);
  const requestId = 'REQ' + (++requestCounter);
  const entry = { method: req.method, host: r.host, bucket: r.bucket, path: r.keyPath,
    amzDate: req.headers['x-amz-date'] || null,
    query: r.query, range: req.headers.range || null, ifMatch: req.headers['if-match'] || null,
    userAgent: req.headers['user-agent'] || null, token: req.headers['x-amz-security-token'] || null,
    scope: scopeRegion(req) };
  log.push(entry);
  const elsewhere = regionAnswer(req, r, entry.scope);
  if (elsewhere) {
    entry.status = elsewhere[0];
    entry.error = elsewhere[1];
    return sendError(res, ...elsewhere.slice(0, 3), requestId, ...elsewhere.slice(3));
  }
  const denied = await verify(req, r);
  if (denied) {
    entry.status = 403;
    entry.error = denied[0];
    return sendError(res, 403, denied[0], denied[1], requestId, denied[2]);
  }
  const fault = matchFault(req, r);
  entry.fault = fault ? JSON.stringify(fault) : null;
  if (fault && (fault.body !== undefined || fault.bodyBase64 !== undefined)) {
    const body = fault.bodyBase64 !== undefined ? Buffer.from(fault.bodyBase64, 'base64')
      : Buffer.from(fault.body);
    entry.status = fault.status || 200;
    res.writeHead(entry.status, { 'Content-Type': 'application/xml', 'x-amz-request-id': requestId,
      'Content-Length': body.length });
    return res.end(body);
  }
  if (fault && fault.status) {
    entry.status = fault.status;
    if (fault.empty) {
      res.writeHead(fault.status, { 'x-amz-request-id': requestId, 'Content-Length': 0 });
      return res.end();
    }
    return sendError(res, fault.status, fault.code || 'InternalError', fault.message || 'injected', requestId);
  }
  entry.status = 'forwarded';
  if (req.method === 'PUT' && r.keyPath !== '/') return upload(req, res, r, requestId, entry);
  await forward(req, res, r, fault, requestId, entry);
}

function control(req, res) {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/reset') {
      faults = []; log = []; bucketRegions = {}; serviceRegion = 'us-east-1';
    } else if (req.method === 'POST' && req.url === '/regions') {
      const placed = JSON.parse(body);
      bucketRegions = placed.buckets || {};
      serviceRegion = placed.service || 'us-east-1';
    }
    else if (req.method === 'DELETE' && req.url === '/objects') objectMeta = {};
    else if (req.method === 'POST' && req.url === '/objects') {
      for (const o of JSON.parse(body)) objectMeta[o.bucket + '/' + o.key] = o;
    }
    else if (req.method === 'POST' && req.url === '/faults') faults.push(...JSON.parse(body));
    else if (req.method === 'POST' && req.url === '/credentials') keys = JSON.parse(body);
    else if (req.method === 'GET' && req.url === '/log') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(log));
    } else { res.writeHead(404); return res.end(); }
    res.writeHead(204);
    res.end();
  });
}

async function main() {
  const store = new S3rver({ port: +s3rverPort, address: '127.0.0.1', silent: true, directory: dataDir });
  await store.run();
  for (const port of [443, ...(servicePort ? [+servicePort] : [])]) {
    const tls = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
      (req, res) => handle(req, res).catch((e) => sendError(res, 500, 'InternalError', String(e), 'ERR')));
    await new Promise((ok) => tls.listen(port, '127.0.0.1', ok));
  }
  await new Promise((ok) => http.createServer(control).listen(+controlPort, '127.0.0.1', ok));
  process.stdout.write('ready\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
