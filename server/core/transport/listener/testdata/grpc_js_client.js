// An independent HTTP/2 and gRPC stack against the front door:
//   node grpc_js_client.js <folder with node_modules> <host:port> [ca.pem]
// Prints one line per check; exits non-zero on the first failure.
'use strict';
const path = require('path');
const fs = require('fs');
const grpc = require(path.join(process.argv[2], 'node_modules', '@grpc', 'grpc-js'));

const target = process.argv[3];
const creds = process.argv[4]
  ? grpc.credentials.createSsl(fs.readFileSync(process.argv[4]))
  : grpc.credentials.createInsecure();

// EchoMessage { string text = 1; } by hand, so that no schema loader is needed.
function encode(text) {
  const body = Buffer.from(text, 'utf8');
  const len = [];
  let n = body.length;
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n) b |= 0x80;
    len.push(b);
  } while (n);
  return Buffer.concat([Buffer.from([0x0a, ...len]), body]);
}
function decode(buf) {
  if (buf.length === 0) return '';
  let i = 1, n = 0, shift = 0;
  while (buf[i] & 0x80) { n |= (buf[i++] & 0x7f) << shift; shift += 7; }
  n |= buf[i++] << shift;
  return buf.subarray(i, i + n).toString('utf8');
}
function fail(what) {
  console.log('FAIL ' + what);
  process.exit(1);
}

const client = new grpc.Client(target, creds);
const deadline = () => ({ deadline: Date.now() + 10000 });

client.makeUnaryRequest('/kestova.testing.Echo/Unary', encode, decode, 'from node', new grpc.Metadata(), deadline(),
  (err, reply) => {
    if (err || reply !== 'from node') fail('unary ' + (err ? err.message : reply));
    console.log('unary ok');
    const call = client.makeBidiStreamRequest('/kestova.testing.Echo/Bidi', encode, decode, new grpc.Metadata(), deadline());
    const want = ['a', 'b', 'c'];
    const got = [];
    call.on('data', (m) => {
      got.push(m);
      if (got.length < want.length) call.write(want[got.length]);
      else call.end();
    });
    call.on('error', (e) => fail('bidi ' + e.message));
    call.on('status', (s) => {
      if (s.code !== grpc.status.OK || got.join('') !== want.join('')) fail('bidi ' + got.join(','));
      console.log('bidi ok');
      client.makeUnaryRequest('/DesktopDriver/GetQR', () => Buffer.alloc(0), (b) => b, null, new grpc.Metadata(),
        deadline(), (qrErr) => {
          if (!qrErr) fail('GetQR answered');
          console.log('GetQR ' + grpc.status[qrErr.code] + ' ' + qrErr.details);
          client.close();
        });
    });
    call.write(want[0]);
  });
