'use strict';
// A real OpenID Connect authority for the tests, on loopback over HTTPS.
// Usage: node oidc-server.js <work-folder>
// Makes a test CA and a server certificate in the folder (openssl), starts the
// authority on 127.0.0.1 at a free port, prints one JSON line
// {"ready":true,"issuer":...,"ca":...} and then answers JSON-line commands on
// stdin with one JSON line each on stdout:
//   {"id":1,"op":"token","claims":{...},"expiresIn":300}    a signed RS256 token
//   {"id":2,"op":"forge","kind":"none"|"hs256"|"unknown-key","claims":{...}}
//   {"id":3,"op":"rotate"}           adds a new signing key used from now on
//   {"id":4,"op":"next-claims","claims":{...}}  claims merged into the tokens of
//                                    the token endpoint's next answer (code flow)
//   {"id":5,"op":"next-response","statusCode":400,"body":...,"merge":{...}}
//                                    the token endpoint's next answer: its status,
//                                    its whole JSON body, or members merged into it
//   {"id":6,"op":"token-delay","ms":3000,"count":2}  the token endpoint's next
//                                    `count` answers each come `ms` late
//   {"id":7,"op":"token-held"}       how many token answers are being held back
//   {"id":8,"op":"stop"}             stops listening: connections are refused
//   {"id":9,"op":"hang"}             (after stop) accepts connections and never answers
//   {"id":10,"op":"resume"}          listens again on the same address, with the same keys
// The authorize and token endpoints are "/connect/authorize" and "/connect/token".
// Claims set to null are removed from the payload.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const net = require('node:net');
const { OAuth2Server } = require('oauth2-mock-server');

// The server's reachability check sends a HEAD without a query to the
// authorize endpoint; the mock's handler throws on it and answers 500, which
// is answer enough. Express's stack trace of it would only be noise.
process.env.NODE_ENV = 'test';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node oidc-server.js <work-folder>');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCertificates() {
  const f = (name) => path.join(dir, name);
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '2', '-subj', '/CN=Relay Test CA',
    '-keyout', f('ca.key'), '-out', f('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-subj', '/CN=localhost',
    '-keyout', f('server.key'), '-out', f('server.csr'));
  fs.writeFileSync(f('server.ext'),
    'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-sha256', '-extfile', f('server.ext'), '-out', f('server.pem'));
  return { key: f('server.key'), cert: f('server.pem'), ca: f('ca.pem') };
}

const b64url = (data) => Buffer.from(data).toString('base64url');

function applyClaims(payload, claims) {
  for (const [k, v] of Object.entries(claims || {})) {
    if (v === null) delete payload[k];
    else payload[k] = v;
  }
}

async function main() {
  const certs = makeCertificates();
  const server = new OAuth2Server(certs.key, certs.cert, {
    endpoints: { authorize: '/connect/authorize', token: '/connect/token' },
  });
  let currentKey = await server.issuer.keys.generate('RS256');
  await server.start(0, '127.0.0.1');
  const port = server.address().port;
  const issuerUrl = `https://127.0.0.1:${port}`;
  server.issuer.url = issuerUrl;
  // While stopped: none (refused), or a listener that holds every connection silently.
  let silent = null;
  const hungSockets = new Set();

  let pendingClaims = null;
  let pendingResponse = null;
  let delays = { ms: 0, count: 0 };
  let held = 0;
  server.service.on('beforeTokenSigning', (token) => {
    if (pendingClaims) applyClaims(token.payload, pendingClaims);
  });
  server.service.on('beforeResponse', (response, req) => {
    pendingClaims = null;
    if (delays.count > 0 && req.res) {
      delays.count -= 1;
      const res = req.res;
      const send = res.json.bind(res);
      const ms = delays.ms;
      held += 1;
      res.json = (body) => {
        setTimeout(() => {
          held -= 1;
          send(body);
        }, ms);
        return res;
      };
    }
    if (!pendingResponse) return;
    const next = pendingResponse;
    pendingResponse = null;
    if (next.statusCode !== undefined) response.statusCode = next.statusCode;
    if (next.body !== undefined) response.body = next.body;
    if (next.merge) applyClaims(response.body, next.merge);
  });

  const baseClaims = () => {
    const now = Math.floor(Date.now() / 1000);
    return { iss: server.issuer.url, iat: now, nbf: now - 10, exp: now + 3600 };
  };

  async function handle(cmd) {
    switch (cmd.op) {
      case 'token':
        return server.issuer.buildToken({
          kid: currentKey.kid,
          expiresIn: cmd.expiresIn,
          scopesOrTransform: (header, payload) => applyClaims(payload, cmd.claims),
        });
      case 'forge': {
        const payload = baseClaims();
        applyClaims(payload, cmd.claims);
        const body = b64url(JSON.stringify(payload));
        if (cmd.kind === 'none') {
          return `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT', kid: currentKey.kid }))}.${body}.`;
        }
        if (cmd.kind === 'hs256') {
          // The classic confusion attack: the public key used as an HMAC secret.
          const pub = crypto.createPublicKey({ key: { kty: 'RSA', n: currentKey.n, e: currentKey.e }, format: 'jwk' });
          const secret = pub.export({ type: 'spki', format: 'pem' });
          const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT', kid: currentKey.kid }));
          const sig = crypto.createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
          return `${head}.${body}.${sig}`;
        }
        if (cmd.kind === 'unknown-key') {
          const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
          const head = b64url(JSON.stringify({ alg: 'RS256', typ: 'JWT', kid: 'not-published' }));
          const sig = crypto.sign('sha256', Buffer.from(`${head}.${body}`), privateKey).toString('base64url');
          return `${head}.${body}.${sig}`;
        }
        throw new Error(`unknown forge kind ${cmd.kind}`);
      }
      case 'rotate':
        currentKey = await server.issuer.keys.generate('RS256');
        return currentKey.kid;
      case 'next-claims':
        pendingClaims = cmd.claims || {};
        return 'ok';
      case 'token-held':
        return String(held);
      case 'token-delay':
        delays = { ms: cmd.ms, count: cmd.count };
        return 'ok';
      case 'next-response':
        pendingResponse = { statusCode: cmd.statusCode, body: cmd.body, merge: cmd.merge };
        return 'ok';
      case 'stop':
        if (server.listening) await server.stop();
        return 'ok';
      case 'hang':
        if (server.listening) await server.stop();
        if (!silent) {
          silent = net.createServer((socket) => {
            hungSockets.add(socket);
            socket.on('close', () => hungSockets.delete(socket));
            socket.on('error', () => {});
          });
          await new Promise((resolve, reject) => {
            silent.once('error', reject);
            silent.listen(port, '127.0.0.1', resolve);
          });
        }
        return 'ok';
      case 'resume':
        if (silent) {
          for (const socket of hungSockets) socket.destroy();
          await new Promise((resolve) => { silent.close(resolve); });
          silent = null;
        }
        if (!server.listening) await server.start(port, '127.0.0.1');
        // Stopping forgot the address the tokens carry.
        server.issuer.url = issuerUrl;
        return 'ok';
      default:
        throw new Error(`unknown op ${cmd.op}`);
    }
  }

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    let cmd;
    try {
      cmd = JSON.parse(line);
      const result = await handle(cmd);
      process.stdout.write(`${JSON.stringify({ id: cmd.id, result })}\n`);
    } catch (e) {
      process.stdout.write(`${JSON.stringify({ id: cmd ? cmd.id : null, error: String(e.message || e) })}\n`);
    }
  });
  // The parent closing our stdin is the signal to stop.
  rl.on('close', async () => {
    await server.stop();
    process.exit(0);
  });
  process.stdout.write(`${JSON.stringify({ ready: true, issuer: server.issuer.url, ca: certs.ca })}\n`);
}

main().catch((e) => {
  process.stdout.write(`${JSON.stringify({ ready: false, error: String(e.message || e) })}\n`);
  process.exit(1);
});
