// The OAuth 2.0 authorization server of the tests: oidc-provider over HTTPS
// on a loopback socket the test program opened, driven by the test program
// through a control socket. Started by tests/support/oauth_server.cpp:
//
//   node server.mjs CONFIG.json
//
// CONFIG.json: {"listen_fd": 4, "control_fd": 3, "cert_file", "key_file",
// "issuer", "access_token_seconds", "refresh_token_seconds",
// "rotate_refresh_tokens"}.
//
// The control socket carries one JSON object per line each way. The server
// first sends {"ready": true, <endpoint URLs>}; then it answers every request
// {"op": ...} with {"ok": true, ...} or {"error": "..."}. The operations:
//   add_client {client_id, client_secret, grant_types, auth_method, user}
//   revoke_client {client_id}: the client and everything granted to it go
//   mint_refresh_token {client_id, user, scope}: as if the user had signed in
//   approve_device {user_code, user} / deny_device {user_code}
//   set_lifetimes {access_token_seconds, refresh_token_seconds}
//   stats: how many tokens each grant type granted, and the refusals
//
// Every access token carries the mailbox user in the claim "email" (shown
// by introspection): the account of a refresh or device grant, the client's
// "user" for client credentials.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import readline from 'node:readline';

import Provider from 'oidc-provider';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';
const ROUTES = {
  token: '/token',
  introspection: '/token/introspection',
  revocation: '/token/revocation',
  device_authorization: '/device/auth',
  code_verification: '/device',
  jwks: '/jwks',
};

let accessTokenSeconds = config.access_token_seconds ?? 60;
let refreshTokenSeconds = config.refresh_token_seconds ?? 86400;

// Clients by id: {metadata, user}. A revoked client is gone from here.
const clients = new Map();

// Everything else the provider stores, in memory, with expiry.
const store = new Map(); // "Model:id" -> {payload, expiresAt}
const now = () => Math.floor(Date.now() / 1000);

function live(key) {
  const entry = store.get(key);
  if (!entry) return undefined;
  if (entry.expiresAt && entry.expiresAt <= now()) {
    store.delete(key);
    return undefined;
  }
  return entry.payload;
}

class MemoryStore {
  constructor(model) {
    this.model = model;
  }

  key(id) {
    return `${this.model}:${id}`;
  }

  async upsert(id, payload, expiresIn) {
    store.set(this.key(id), { payload, expiresAt: expiresIn ? now() + expiresIn : 0 });
  }

  async find(id) {
    return live(this.key(id));
  }

  async findByUserCode(userCode) {
    for (const key of store.keys()) {
      const payload = key.startsWith('DeviceCode:') && live(key);
      if (payload && payload.userCode === userCode) return payload;
    }
    return undefined;
  }

  async findByUid(uid) {
    for (const key of store.keys()) {
      const payload = key.startsWith(`${this.model}:`) && live(key);
      if (payload && payload.uid === uid) return payload;
    }
    return undefined;
  }

  async consume(id) {
    const payload = live(this.key(id));
    if (payload) payload.consumed = now();
  }

  async destroy(id) {
    store.delete(this.key(id));
  }

  async revokeByGrantId(grantId) {
    for (const [key, entry] of store) {
      if (entry.payload.grantId === grantId) store.delete(key);
    }
  }
}

class ClientStore {
  async find(id) {
    return clients.get(id)?.metadata;
  }

  async upsert() {}

  async destroy() {}
}

function accountOf(token) {
  if (token.accountId) return token.accountId;
  return clients.get(token.clientId)?.user;
}

const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), use: 'sig' };

const provider = new Provider(config.issuer, {
  adapter: (name) => (name === 'Client' ? new ClientStore() : new MemoryStore(name)),
  jwks: { keys: [signingKey] },
  cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
  routes: ROUTES,
  scopes: ['openid', 'offline_access', 'mail'],
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    // Any authenticated client may ask, Dovecot's among them.
    introspection: { enabled: true, allowedPolicy: async () => true },
    revocation: { enabled: true },
    deviceFlow: { enabled: true },
  },
  rotateRefreshToken: config.rotate_refresh_tokens ?? true,
  ttl: {
    AccessToken: () => accessTokenSeconds,
    ClientCredentials: () => accessTokenSeconds,
    RefreshToken: () => refreshTokenSeconds,
    Grant: () => refreshTokenSeconds,
    DeviceCode: 600,
    Session: 600,
    Interaction: 600,
    IdToken: 600,
  },
  extraTokenClaims: async (ctx, token) => {
    const user = accountOf(token);
    return user ? { email: user } : undefined;
  },
  findAccount: async (ctx, id) => ({
    accountId: id,
    claims: async () => ({ sub: id, email: id }),
  }),
});

// One line per request in the server's log, for the failure reports.
provider.use(async (ctx, next) => {
  await next();
  console.log(`${ctx.method} ${ctx.path} ${ctx.status}`);
});

const granted = {};
const refused = {};
provider.on('grant.success', (ctx) => {
  const type = ctx.oidc.params.grant_type;
  granted[type] = (granted[type] ?? 0) + 1;
});
provider.on('grant.error', (ctx, err) => {
  const type = ctx.oidc.params?.grant_type ?? 'unknown';
  refused[type] = (refused[type] ?? 0) + 1;
  console.log(`refused ${type}: ${err.error} ${err.error_description ?? ''}`);
});
provider.on('server_error', (ctx, err) => console.log(`server error: ${err.stack}`));

async function newGrant(clientId, user, scope) {
  const grant = new provider.Grant({ accountId: user, clientId });
  grant.addOIDCScope(scope);
  return grant.save();
}

const operations = {
  async add_client(request) {
    if (clients.has(request.client_id)) throw new Error(`client ${request.client_id} exists`);
    const metadata = {
      client_id: request.client_id,
      grant_types: request.grant_types,
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: request.auth_method ?? 'client_secret_post',
    };
    if (metadata.token_endpoint_auth_method !== 'none') metadata.client_secret = request.client_secret;
    clients.set(request.client_id, { metadata, user: request.user });
    // The provider checks the metadata now, not at the first request.
    try {
      await provider.Client.find(request.client_id);
    } catch (err) {
      clients.delete(request.client_id);
      throw err;
    }
    return {};
  },

  async revoke_client(request) {
    if (!clients.delete(request.client_id)) throw new Error(`no client ${request.client_id}`);
    for (const [key, entry] of store) {
      if (entry.payload.clientId === request.client_id) store.delete(key);
    }
    return {};
  },

  async mint_refresh_token(request) {
    const client = await provider.Client.find(request.client_id);
    if (!client) throw new Error(`no client ${request.client_id}`);
    const scope = request.scope || 'offline_access mail';
    const token = new provider.RefreshToken({
      accountId: request.user,
      client,
      grantId: await newGrant(client.clientId, request.user, scope),
      gty: 'device_code',
      scope,
      authTime: now(),
    });
    return { refresh_token: await token.save() };
  },

  async approve_device(request) {
    const code = await provider.DeviceCode.findByUserCode(request.user_code.toUpperCase().replace(/\W/g, ''));
    if (!code) throw new Error(`no pending device code ${request.user_code}`);
    const scope = code.params.scope || 'offline_access mail';
    Object.assign(code, {
      accountId: request.user,
      authTime: now(),
      grantId: await newGrant(code.clientId, request.user, scope),
      scope,
    });
    await code.save();
    return {};
  },

  async deny_device(request) {
    const code = await provider.DeviceCode.findByUserCode(request.user_code.toUpperCase().replace(/\W/g, ''));
    if (!code) throw new Error(`no pending device code ${request.user_code}`);
    Object.assign(code, { error: 'access_denied', errorDescription: 'the user said no' });
    await code.save();
    return {};
  },

  async set_lifetimes(request) {
    accessTokenSeconds = request.access_token_seconds ?? accessTokenSeconds;
    refreshTokenSeconds = request.refresh_token_seconds ?? refreshTokenSeconds;
    return {};
  },

  async stats() {
    return { granted, refused };
  },
};

// The test program's end of the control socket closing means it is gone.
const control = new net.Socket({ fd: config.control_fd, readable: true, writable: true });
control.on('close', () => process.exit(0));
control.on('error', () => process.exit(0));
const send = (message) => control.write(`${JSON.stringify(message)}\n`);

const server = https.createServer({
  cert: fs.readFileSync(config.cert_file),
  key: fs.readFileSync(config.key_file),
}, provider.callback());
server.listen({ fd: config.listen_fd }, () => {
  const url = (path) => `${config.issuer}${path}`;
  send({
    ready: true,
    token_url: url(ROUTES.token),
    introspection_url: url(ROUTES.introspection),
    revocation_url: url(ROUTES.revocation),
    device_authorization_url: url(ROUTES.device_authorization),
    node_version: process.version,
  });
  // One request at a time, in order.
  let queue = Promise.resolve();
  readline.createInterface({ input: control }).on('line', (line) => {
    queue = queue.then(async () => {
      try {
        const request = JSON.parse(line);
        const operation = operations[request.op];
        if (!operation) throw new Error(`unknown operation ${request.op}`);
        send({ ok: true, ...(await operation(request)) });
      } catch (err) {
        send({ error: [err.message, err.error_description].filter(Boolean).join(': ') });
      }
    });
  });
});
