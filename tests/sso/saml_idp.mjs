// A SAML identity provider for the sign-on tests, on npm samlify. Two uses:
//   node saml_idp.mjs metadata KEY CERT
//     prints the identity provider's metadata (redirect-binding sign-on at http://idp.test/sso).
//   node saml_idp.mjs respond KEY CERT SP_METADATA REQUEST_URL EMAIL VARIANT [NAMEID]
//     reads the coordinator's authentication request from REQUEST_URL (the address /saml/login
//     sent the browser to; its signature is checked against SP_METADATA), and prints the base64
//     SAMLResponse for EMAIL (the e-mail attribute, empty for none) and NAMEID (the subject's
//     name identifier, EMAIL when not given) with the Response and the Assertion signed. VARIANT
//     bends it:
//     good, tampered (NameID changed after signing), expired (times two hours ago), unsolicited
//     (answers no request), audience (for another service provider), no-audience (Conditions
//     without an AudienceRestriction), wrapped (a forged
//     assertion in front, the signed one moved under it, Response unsigned), response-bad-sig
//     (the Response signature broken, the assertion's intact), assertion-only (only the assertion
//     signed), assertion-only-tampered (only the assertion signed, its NameID changed after),
//     assertion-only-stale (only the assertion signed, issued 100 s ago, and the unsigned
//     Response's IssueInstant rewritten to now).
import fs from 'node:fs';
import samlify from 'samlify';
import validator from '@authenio/samlify-node-xmllint';

samlify.setSchemaValidator(validator);

const [mode, keyFile, certFile, ...rest] = process.argv.slice(2);
const privateKey = fs.readFileSync(keyFile, 'utf8');
const signingCert = fs.readFileSync(certFile, 'utf8');
const { binding } = samlify.Constants.namespace;

const attributes =
  '<saml:AttributeStatement>' +
  '<saml:Attribute Name="urn:oid:0.9.2342.19200300.100.1.3" FriendlyName="mail"><saml:AttributeValue>{Mail}</saml:AttributeValue></saml:Attribute>' +
  '<saml:Attribute Name="displayName"><saml:AttributeValue>{DisplayName}</saml:AttributeValue></saml:Attribute>' +
  '<saml:Attribute Name="emailAddress"><saml:AttributeValue>{Email}</saml:AttributeValue></saml:Attribute>' +
  '</saml:AttributeStatement>';
const template = samlify.SamlLib.defaultLoginResponseTemplate.context
  .replace('{AttributeStatement}', attributes);

function idpFor(variant) {
  const context = variant === 'no-audience'
    ? template.replace(/<saml:AudienceRestriction>[\s\S]*<\/saml:AudienceRestriction>/, '')
    : template;
  return samlify.IdentityProvider({
    entityID: 'http://idp.test/metadata',
    privateKey,
    signingCert,
    wantAuthnRequestsSigned: true,
    singleSignOnService: [
      { Binding: binding.post, Location: 'http://idp.test/sso-post' },
      { Binding: binding.redirect, Location: 'http://idp.test/sso' },
    ],
    loginResponseTemplate: { context, attributes: [] },
  });
}

if (mode === 'metadata') {
  process.stdout.write(idpFor().getMetadata());
  process.exit(0);
}

const [spMetadataFile, requestUrl, email, variant, nameIdArg] = rest;
const nameId = nameIdArg ?? email;
const assertionOnly = ['wrapped', 'assertion-only', 'assertion-only-tampered',
  'assertion-only-stale'].includes(variant);
const spMetadata = fs.readFileSync(spMetadataFile, 'utf8');
const idp = idpFor(variant);
const sp = samlify.ServiceProvider({
  metadata: spMetadata,
  // Sign the whole Response too, unless the variant wants only the assertion signed.
  wantMessageSigned: !assertionOnly,
});

const url = new URL(requestUrl);
const query = Object.fromEntries(url.searchParams);
const octetString = url.search.slice(1).split('&').filter((p) => !p.startsWith('Signature=')).join('&');
const { extract } = await idp.parseLoginRequest(sp, 'redirect', { query, octetString });

const now = new Date();
const at = (minutes) => new Date(now.getTime() + minutes * 60000).toISOString();
const spMeta = sp.entityMeta;
const acs = spMeta.getAssertionConsumerService('post');
const past = { expired: -120, 'assertion-only-stale': -100 / 60 }[variant] ?? 0;
const values = {
  ID: '_r' + Math.random().toString(16).slice(2),
  AssertionID: '_a' + Math.random().toString(16).slice(2),
  Destination: acs,
  Audience: variant === 'audience' ? 'http://other-sp.test/metadata' : spMeta.getEntityID(),
  SubjectRecipient: acs,
  Issuer: 'http://idp.test/metadata',
  IssueInstant: at(past),
  StatusCode: samlify.Constants.StatusCode.Success,
  ConditionsNotBefore: at(past - 1),
  ConditionsNotOnOrAfter: at(past + 5),
  SubjectConfirmationDataNotOnOrAfter: at(past + 5),
  NameIDFormat: 'urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress',
  NameID: nameId,
  InResponseTo: variant === 'unsolicited' ? '' : extract.request.id,
  AuthnStatement: '',
  Mail: 'mail-only@example.org',
  DisplayName: 'Saml Person',
  Email: email,
};
const { context } = await idp.createLoginResponse(sp, { extract }, 'post', { email }, (t) => ({
  id: values.ID,
  context: samlify.SamlLib.replaceTagsByValue(t, values),
}));

let xml = Buffer.from(context, 'base64').toString('utf8');
if (variant === 'tampered' || variant === 'assertion-only-tampered') {
  xml = xml.split(`>${email}<`).join('>admin@example.org<');
} else if (variant === 'assertion-only-stale') {
  xml = xml.replace(/(<samlp:Response[^>]*IssueInstant=")([^"]*)(")/,
    (m, a, v, b) => a + now.toISOString() + b);
} else if (variant === 'response-bad-sig') {
  // The Response's own IssueInstant is covered only by the Response signature.
  xml = xml.replace(/(<samlp:Response[^>]*IssueInstant=")([^"]*)(")/,
    (m, a, v, b) => a + new Date(Date.parse(v) + 1000).toISOString() + b);
} else if (variant === 'wrapped') {
  // Classic wrapping: a forged, unsigned copy of the assertion for another person takes the
  // signed one's place, and the signed one hides inside the forged one.
  const start = xml.indexOf('<saml:Assertion');
  const end = xml.indexOf('</saml:Assertion>') + '</saml:Assertion>'.length;
  const signed = xml.slice(start, end);
  let forged = signed.replace(/<ds:Signature[\s\S]*<\/ds:Signature>/, '')
    .replace(/ID="[^"]*"/, 'ID="_forged"')
    .split(`>${email}<`).join('>admin@example.org<');
  forged = forged.replace('</saml:Assertion>', signed + '</saml:Assertion>');
  xml = xml.slice(0, start) + forged + xml.slice(end);
}
process.stdout.write(Buffer.from(xml, 'utf8').toString('base64'));
