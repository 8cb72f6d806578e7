// An OpenID provider for the sign-on tests: one confidential client and any login name as the
// account, with its development login and consent forms. Usage: node oidc_provider.mjs PORT
// REDIRECT_URI. The login "unverified" gets an e-mail address marked unverified.
import Provider from 'oidc-provider';

const [port, redirectUri] = process.argv.slice(2);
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
        return {
          sub: id,
          email: `${id}@Example.org`,
          email_verified: id !== 'unverified',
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
  // A confidential client authenticated by its secret; the coordinator sends no code challenge.
  pkce: { required: () => false },
});
provider.listen(Number(port), '127.0.0.1', () => console.log('ready'));
