// A SAML identity provider for the sign-on tests, on npm samlify. Three uses:
//   node saml_idp.mjs metadata KEY CERT
//     prints the identity provider's metadata (redirect-binding sign-on at http://idp.test/sso).
//   node saml_idp.mjs request KEY CERT SP_METADATA REQUEST_URL
//     prints as JSON the name identifier policy of the coordinator's authentication request at
//     REQUEST_URL (its signature checked against SP_METADATA): {"format": ..., "allowCreate": ...}.
//   node saml_idp.mjs respond KEY CERT SP_METADATA REQUEST_URL EMAIL VARIANT [NAMEID [ATTRIBUTES]]
//     reads the coordinator's authentication request from REQUEST_URL (the address /saml/login
//     sent the browser to; its signature is checked against SP_METADATA), and prints the base64
//     SAMLResponse with the Response and the Assertion signed. It answers in the name identifier
//     format the request asked for, as identity providers do: a transient identifier is new at
//     every response; any other is NAMEID, else for a persistent one an opaque identifier that
//     stays the same for EMAIL, else EMAIL. The attribute statement holds displayName and either
//     ATTRIBUTES (a JSON list of [name, value] pairs) or an "email" attribute with EMAIL (none when
//     EMAIL is empty). VARIANT bends it:
//     good, transient (a transient identifier whatever was asked, as an identity provider set to
//     send one does), tampered (NameID changed after signing), expired (times two hours ago),
//     unsolicited (answers no request), audience (for another service provider), no-audience
//     (Conditions without an AudienceRestriction), wrapped (a forged
//     assertion in front, the signed one moved under it, Response unsigned), response-bad-sig
//     (the Response signature broken, the assertion's intact), assertion-only (only the assertion
//     signed), assertion-only-tampered (only the assertion signed, its NameID changed after),
//     assertion-only-stale (only the assertion signed, issued 100 s ago, and the unsigned
//     Response's IssueInstant rewritten to now), no-issuer (only the assertion signed, the
//     Response's own Issuer left out, as the Web SSO profile allows), no-issuer-unsigned (the
//     same with the assertion's signature taken off too).
import crypto from 'node:crypto';
import fs from 'node:fs';
import samlify from 'samlify';
import validator from '@authenio/samlify-node-xmllint';

samlify.setSchemaValidator(validator);

const [mode, keyFile, certFile, ...rest] = process.argv.slice(2);
const privateKey = fs.readFileSync(keyFile, 'utf8');
const signingCert = fs.readFileSync(certFile, 'utf8');
const { binding } = samlify.Constants.namespace;

const nameIdFormat = {
  persistent: 'urn:oasis:names:tc:SAML:2.0:nameid-format:persistent',
  transient: 'urn:oasis:names:tc:SAML:2.0:nameid-format:transient',
  unspecified: 'urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified',
};

const xmlText = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;');

// The response template with an attribute statement of these [name, value] pairs.
function templateWith(pairs) {
  const attributes = '<saml:AttributeStatement>' +
    '<saml:Attribute Name="displayName"><saml:AttributeValue>{DisplayName}</saml:AttributeValue></saml:Attribute>' +
    pairs.map(([name, value]) => `<saml:Attribute Name="${xmlText(name)}">` +
      `<saml:AttributeValue>${xmlText(value)}</saml:AttributeValue></saml:Attribute>`).join('') +
    '</saml:AttributeStatement>';
  return samlify.SamlLib.defaultLoginResponseTemplate.context
    .replace('{AttributeStatement}', attributes);
}

function idpFor(variant, pairs = []) {
  const template = templateWith(pairs);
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

const [spMetadataFile, requestUrl, email, variant, nameIdArg, attributesArg] = rest;
const pairs = attributesArg ? JSON.parse(attributesArg) : (email ? [['email', email]] : []);
const assertionOnly = ['wrapped', 'assertion-only', 'assertion-only-tampered',
  'assertion-only-stale', 'no-issuer', 'no-issuer-unsigned'].includes(variant);
const spMetadata = fs.readFileSync(spMetadataFile, 'utf8');
const idp = idpFor(variant, pairs);
const sp = samlify.ServiceProvider({
  metadata: spMetadata,
  // Sign the whole Response too, unless the variant wants only the assertion signed.
  wantMessageSigned: !assertionOnly,
});

const url = new URL(requestUrl);
const query = Object.fromEntries(url.searchParams);
const octetString = url.search.slice(1).split('&').filter((p) => !p.startsWith('Signature=')).join('&');
const { extract } = await idp.parseLoginRequest(sp, 'redirect', { query, octetString });
const asked = extract.nameIDPolicy ?? {};
if (mode === 'request') {
  process.stdout.write(JSON.stringify({ format: asked.format ?? null,
    allowCreate: asked.allowCreate ?? null }));
  process.exit(0);
}

// The format asked for, as the identity provider answers it.
const format = variant === 'transient' ? nameIdFormat.transient
  : (asked.format ?? nameIdFormat.unspecified);
let nameId;
if (format === nameIdFormat.transient) {
  nameId = '_t' + crypto.randomBytes(16).toString('hex');
} else if (nameIdArg) {
  nameId = nameIdArg;
} else if (format === nameIdFormat.persistent) {
  nameId = 'p-' + crypto.createHash('sha256').update(email).digest('hex').slice(0, 24);
} else {
  nameId = email;
}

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
  NameIDFormat: format,
  NameID: nameId,
  InResponseTo: variant === 'unsolicited' ? '' : extract.request.id,
  AuthnStatement: '',
  DisplayName: 'Saml Person',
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
} else if (variant === 'no-issuer' || variant === 'no-issuer-unsigned') {
  // The Response's Issuer comes before its Assertion; the assertion's own stays.
  const start = xml.indexOf('<saml:Issuer');
  const end = xml.indexOf('</saml:Issuer>') + '</saml:Issuer>'.length;
  if (start < 0 || start > xml.indexOf('<saml:Assertion')) throw new Error('no response issuer');
  xml = xml.slice(0, start) + xml.slice(end);
  if (variant === 'no-issuer-unsigned') xml = xml.replace(/<ds:Signature[\s\S]*<\/ds:Signature>/, '');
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
