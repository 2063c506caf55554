// The OpenID Connect provider of the MojeID client tests: oidc-provider over
// HTTPS on a loopback port with one confidential client (client_secret_post,
// PKCE not required) and the MojeID paths.
//
//   node provider.mjs <settings.json>
//
// settings.json: {"port", "cert", "key" (PEM file paths), "clientId",
// "clientSecret", "redirectUri", "claims" (the signed-in account's claims)}.
// Prints "listening <issuer>" once it serves. Besides the provider's routes:
//   GET /interaction/<uid>          a login page (200), as a person would see it
//   POST /interaction/<uid>/login   signs the test account in and grants the scopes
//   GET /test/code?state=<state>    runs a whole authorization as a browser
//                                   would and answers {"code": "..."}
//   POST /test/login                signs in at the authorization address (the
//                                   body) as a browser would and answers
//                                   {"location": the redirect back to the
//                                   client, not followed}
// NODE_EXTRA_CA_CERTS must name the test CA, for /test/code's own requests.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import Provider from 'oidc-provider';

const settings = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const issuer = `https://127.0.0.1:${settings.port}`;
const accountId = settings.claims.sub || 'kestova-test-account';
const scope = 'openid profile email';

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: settings.clientId,
      client_secret: settings.clientSecret,
      redirect_uris: [settings.redirectUri],
      token_endpoint_auth_method: 'client_secret_post',
      grant_types: ['authorization_code'],
      response_types: ['code'],
    },
  ],
  pkce: { required: () => false },
  routes: {
    authorization: '/oidc/authorization',
    token: '/oidc/token/',
    userinfo: '/oidc/userinfo/',
    jwks: '/oidc/jwks/',
  },
  claims: {
    openid: ['sub'],
    profile: Object.keys(settings.claims).filter((k) => !['sub', 'email', 'email_verified'].includes(k)),
    email: ['email', 'email_verified'],
  },
  cookies: { keys: ['kestova-test-cookie-key'] },
  features: { devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  async findAccount(ctx, id) {
    return { accountId: id, claims: async () => ({ ...settings.claims, sub: id }) };
  },
});

async function login(req, res) {
  const details = await provider.interactionDetails(req, res);
  const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
  grant.addOIDCScope(scope);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { login: { accountId }, consent: { grantId } },
    { mergeWithLastSubmission: false });
}

// The sign-in at an authorization address as a browser makes it: the
// cookies of each answer go with the next request. Gives the redirect back
// to the client.
async function signIn(address) {
  const cookies = new Map();
  const step = async (url, init = {}) => {
    const cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    const r = await fetch(new URL(url, issuer), { ...init, redirect: 'manual', headers: { cookie } });
    for (const c of r.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    const location = r.headers.get('location');
    if (!location) throw new Error(`no redirect from ${url}: ${r.status} ${await r.text()}`);
    return location;
  };
  const interaction = await step(address);
  const resume = await step(`${interaction}/login`, { method: 'POST' });
  return step(resume);
}

// One authorization of the test account with `state`.
async function authorize(state) {
  const query = new URLSearchParams({
    client_id: settings.clientId,
    redirect_uri: settings.redirectUri,
    response_type: 'code',
    scope,
    state,
  });
  const back = new URL(await signIn(`/oidc/authorization?${query}`));
  const code = back.searchParams.get('code');
  if (!code) throw new Error(`no code in ${back}`);
  return code;
}

const callback = provider.callback();

const server = https.createServer(
  { cert: readFileSync(settings.cert), key: readFileSync(settings.key) },
  async (req, res) => {
    const url = new URL(req.url, issuer);
    try {
      if (url.pathname === '/oidc/authorization/') {
        // The client's address of the authorization endpoint has a trailing slash.
        req.url = `/oidc/authorization${url.search}`;
      } else if (req.method === 'GET' && /^\/interaction\/[^/]+$/.test(url.pathname)) {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end('<!doctype html><form method="post" action="login"><button>Přihlásit</button></form>');
        return;
      } else if (req.method === 'POST' && /^\/interaction\/[^/]+\/login$/.test(url.pathname)) {
        await login(req, res);
        return;
      } else if (req.method === 'POST' && url.pathname === '/test/login') {
        let address = '';
        for await (const chunk of req) address += chunk;
        const location = await signIn(address);
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ location }));
        return;
      } else if (req.method === 'GET' && url.pathname === '/test/code') {
        const code = await authorize(url.searchParams.get('state') || 'test');
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ code }));
        return;
      }
      callback(req, res);
    } catch (err) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(err && err.stack ? err.stack : err));
    }
  },
);

server.listen(settings.port, '127.0.0.1', () => {
  process.stdout.write(`listening ${issuer}\n`);
});
