// An OpenID provider for the sign-on tests: one confidential client that must use PKCE (S256), and
// any login name as the account, with its development login and consent forms. Usage:
// node oidc_provider.mjs PORT REDIRECT_URI [CLAIMS_FILE]. A login gets a verified e-mail address
// of its own unless CLAIMS_FILE (JSON, read at every sign-on) names it: then it gets exactly the
// claims given there, beside its subject, which is always the login name. This plays providers
// where people pick their own names and need not verify their addresses.
import { readFileSync } from 'node:fs';
import Provider from 'oidc-provider';

const [port, redirectUri, claimsFile] = process.argv.slice(2);

function chosenClaims(id) {
  if (!claimsFile) return undefined;
  return JSON.parse(readFileSync(claimsFile, 'utf8'))[id];
}

const provider = new Provider(`http://127.0.0.1:${port}`, {
  clients: [{
    client_id: 'ludra',
    client_secret: 'ludra-client-secret',
    redirect_uris: [redirectUri],
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: ['authorization_code'],
    response_types: ['code'],
  }],
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return chosenClaims(id) ?? {
          email: `${id}@Example.org`,
          email_verified: true,
          name: `Person ${id}`,
          preferred_username: id,
        };
      },
    };
  },
  claims: {
    openid: ['sub'],
    email: ['email', 'email_verified'],
    profile: ['name', 'preferred_username'],
  },
  cookies: { keys: ['sign-on-test-cookie-key'] },
  features: { devInteractions: { enabled: true } },
  // A code is bound to the browser that asked for it, confidential client or not.
  pkce: { required: () => true },
});
provider.listen(Number(port), '127.0.0.1', () => console.log('ready'));
