/*
 * Builds and reads the SAML documents of a service provider with libxml2 and OpenSSL: a
 * self-signed RSA key pair and its metadata going out, identity-provider metadata and posted
 * responses coming in. Every document read from outside passes ParseXml first, which stops at any
 * document type declaration. ReadIdpMetadata and CheckShape then walk the tree with small helpers
 * that match elements by namespace URI, never by prefix. CheckShape fixes the structure a response
 * must have and copies out the values later checks need, so a Shape outlives its parsed document.
 * WithResponseIssuer is the only function that edits a parsed tree, and it hands the result back
 * as new text.
 */
#include "api/saml.h"

// libxml2 before anything that may pull in xmlsec or lasso.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "api/sign_on.h"
#include "base/text.h"

namespace ludra::api::saml {

namespace {

constexpr std::string_view kMetadataNs = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr std::string_view kDsNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
constexpr std::string_view kRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

// libxml2 reads the pointer up to a NUL, so it is only given literals or std::string texts, whose
// data ends in one.
const xmlChar* X(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }

// A null from libxml2 becomes "", so an absent attribute or content reads the same as an empty
// one.
std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, X(name));
  std::string out = Str(v);
  xmlFree(v);
  return out;
}

std::string Content(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = Str(v);
  xmlFree(v);
  return out;
}

// Compares the namespace URI, so any prefix matches; an element with no namespace never matches.
bool Is(const xmlNode* n, std::string_view ns, std::string_view local) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && Str(n->ns->href) == ns &&
         Str(n->name) == local;
}

// Direct children only, in document order; deeper descendants are not searched.
std::vector<const xmlNode*> Children(const xmlNode* n, std::string_view ns,
                                     std::string_view local) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (Is(c, ns, local)) out.push_back(c);
  }
  return out;
}

// The first match wins; later elements of the same name are ignored.
const xmlNode* Child(const xmlNode* n, std::string_view ns, std::string_view local) {
  auto all = Children(n, ns, local);
  return all.empty() ? nullptr : all.front();
}

using Doc = XmlDoc;

// Called by the parser when it meets "<!DOCTYPE", before the subset is read: the parse stops
// there, so no entity of the document is ever declared, let alone expanded.
void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // ParseXml reads the resulting XML_ERR_USER_STOP as the sign that a document type was met.
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // A zero or negative length from the BIO gives "" rather than a bad size.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Every element under n (n included) in document order.
void Walk(const xmlNode* n, const std::function<void(const xmlNode*)>& visit) {
  // Siblings are followed by the loop and children by recursion, so the depth of the stack follows
  // the nesting of elements; children of non-element nodes are not visited.
  for (const xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    visit(c);
    Walk(c->children, visit);
  }
}

// Every structural refusal of a response is Errc::forbidden with the same prefix on its message.
Error Refused(std::string why) { return Error{Errc::forbidden, "saml response: " + why}; }

}  // namespace

// Each OpenSSL step folds into ok, so the first failure skips the rest and one message covers them
// all; the unique_ptrs free the key and certificate on every return.
Result<KeyPair> GenerateSPKeypair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return fail(Errc::other, "rsa key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return fail(Errc::other, "certificate allocation failed");
  time_t now = std::time(nullptr);
  std::tm until{};
  // Broken down in UTC so that timegm, below, reads it back as UTC and normalises the bumped year.
  gmtime_r(&now, &until);
  until.tm_year += 10;  // ten calendar years; 29 February moves to 1 March
  // Version value 2 is X.509 v3, which the key usage extension added below needs.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), timegm(&until)) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  // The same name is then set as issuer, which makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("LudraVarn SAML SP"), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1;
  if (ok) {
    X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage,
                                                "critical,digitalSignature,keyEncipherment");
    ok = usage != nullptr && X509_add_ext(cert.get(), usage, -1) == 1;
    // X509_add_ext keeps its own copy, so the extension is freed here whether or not it was added.
    X509_EXTENSION_free(usage);
  }
  // Signed last, because the signature covers every field set above.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(Errc::other, "self-signed certificate could not be made");

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  // The key is written with no cipher and no passphrase, in the traditional PKCS #1 form.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return fail(Errc::other, "pem encoding failed");
  }
  return KeyPair{BioText(cert_bio.get()), BioText(key_bio.get())};
}

Result<std::string> SPMetadata(std::string_view entity_id, std::string_view cert_der_base64,
                               std::string_view acs_url) {
  // Doc frees the whole tree on every return, including the failure path.
  Doc doc(xmlNewDoc(X("1.0")));
  xmlNode* root = xmlNewNode(nullptr, X("EntityDescriptor"));
  xmlDocSetRootElement(doc.get(), root);
  // Declared once on the root; each child created with md reuses it instead of redeclaring it.
  xmlNs* md = xmlNewNs(root, X(kMetadataNs), X("md"));
  xmlSetNs(root, md);
  // The std::string copy gives the view a terminating NUL; it lives until the end of the call.
  xmlNewProp(root, X("entityID"), X(std::string(entity_id)));
  xmlNode* sp = xmlNewChild(root, md, X("SPSSODescriptor"), nullptr);
  xmlNewProp(sp, X("AuthnRequestsSigned"), X("true"));
  xmlNewProp(sp, X("WantAssertionsSigned"), X("true"));
  xmlNewProp(sp, X("protocolSupportEnumeration"), X(kProtocolNs));
  // Only a signing key: the identity provider has no key to encrypt assertions with.
  xmlNode* kd = xmlNewChild(sp, md, X("KeyDescriptor"), nullptr);
  xmlNewProp(kd, X("use"), X("signing"));
  xmlNode* key_info = xmlNewChild(kd, nullptr, X("KeyInfo"), nullptr);
  xmlNs* ds = xmlNewNs(key_info, X(kDsNs), X("ds"));
  xmlSetNs(key_info, ds);
  xmlNode* data = xmlNewChild(key_info, ds, X("X509Data"), nullptr);
  // xmlNewTextChild escapes the text, so a base64 value is never read as markup.
  xmlNewTextChild(data, ds, X("X509Certificate"), X(std::string(cert_der_base64)));
  // The identity provider's name for the person is what links an account: it must stay theirs.
  xmlNewTextChild(sp, md, X("NameIDFormat"), X(kPersistentNameID));
  xmlNode* acs = xmlNewChild(sp, md, X("AssertionConsumerService"), nullptr);
  xmlNewProp(acs, X("Binding"), X("urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"));
  xmlNewProp(acs, X("Location"), X(std::string(acs_url)));
  xmlNewProp(acs, X("index"), X("1"));

  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), xmlBufferFree);
  // Dumping the root node rather than the document leaves out the XML declaration; level 0 with
  // format 1 gives the indented form.
  if (!buf || xmlNodeDump(buf.get(), doc.get(), root, 0, 1) < 0) {
    return fail(Errc::other, "xml: metadata could not be written");
  }
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                     static_cast<size_t>(xmlBufferLength(buf.get())));
}

// Only the attribute's Name is matched, exactly; the FriendlyName is not looked at. The value
// returned is the original text, not its name key.
std::string samlEmailAttribute(const AssertionInfo& a) {
  static constexpr std::string_view kEmailNames[] = {
      "mail",
      "urn:oid:0.9.2342.19200300.100.1.3",
      "email",
      "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
  };
  for (const Attribute& attr : a.attributes) {
    if (std::find(std::begin(kEmailNames), std::end(kEmailNames), attr.name) ==
        std::end(kEmailNames)) {
      continue;
    }
    // Judged on the value's name key, so that one with a full-width or small "@" still counts,
    // and is refused for what it reads as rather than naming an account as something else.
    for (const std::string& value : attr.values) {
      if (isEmailAddress(text::name_key(value))) return value;
    }
  }
  return "";
}

std::string samlDisplayName(const AssertionInfo& a) {
  for (const Attribute& attr : a.attributes) {
    // Name and friendly name are joined and lowered, so e.g. name "cn" with friendly name
    // "commonName" gives "cn commonname", which holds "name" and is chosen, while "mail" with no
    // friendly name gives "mail " and is skipped.
    std::string key = text::to_lower(attr.name + " " + attr.friendly_name);
    bool named =
        key.find("displayname") != std::string::npos || key.find("name") != std::string::npos;
    // "username" excludes an attribute even when its key also holds "displayname".
    if (named && key.find("username") == std::string::npos && !attr.values.empty()) {
      return attr.values.front();
    }
  }
  return "";
}

// Defined here so the header needs only a forward declaration of _xmlDoc.
void XmlDocFree::operator()(_xmlDoc* d) const { xmlFreeDoc(d); }

Result<XmlDoc> ParseXml(std::string_view xml) {
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                    xmlFreeParserCtxt);
  if (!ctxt || !ctxt->sax) return fail(Errc::other, "xml: parser could not be made");
  // Replacing the internalSubset callback is what makes any "<!DOCTYPE" stop the parse.
  ctxt->sax->internalSubset = RefuseDoctype;
  // Entities stay unsubstituted and no DTD is loaded; the hook above stops at any declaration.
  XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "saml.xml",
                               nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Only the hook stops the parser.
  bool doctype = ctxt->errNo == XML_ERR_USER_STOP;
  // The subset fields are checked as well, in case a document was still built with one.
  if (doctype || (doc && (doc->intSubset || doc->extSubset))) {
    return fail(Errc::forbidden, "xml: document type refused");
  }
  if (!doc) return fail(Errc::bad_input, "xml: not XML");
  return doc;
}

// An absent entityID yields ""; metadata with no redirect-binding service is not an error and
// leaves redirect_sso "".
Result<IdpInfo> ReadIdpMetadata(std::string_view xml) {
  auto doc = ParseXml(xml);
  if (!doc) return fail(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!Is(root, kMetadataNs, "EntityDescriptor")) {
    return fail(Errc::bad_input, "no EntityDescriptor");
  }
  IdpInfo info{Attr(root, "entityID"), ""};
  for (const xmlNode* d : Children(root, kMetadataNs, "IDPSSODescriptor")) {
    for (const xmlNode* s : Children(d, kMetadataNs, "SingleSignOnService")) {
      // Returns at the first redirect binding across all IDPSSODescriptors, in document order.
      if (Attr(s, "Binding") == kRedirectBinding) {
        info.redirect_sso = Attr(s, "Location");
        return info;
      }
    }
  }
  return info;
}

int64_t ParseInstant(std::string_view t) {
  std::tm tm{};
  // Copied so that strptime gets a NUL-terminated text.
  std::string s(t);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return -1;
  // For "2026-01-02T03:04:05.123Z" strptime stops at ".", the digits are skipped and only "Z" is
  // left; the fraction is dropped, not rounded.
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  // Anything other than a bare "Z", such as "+01:00" or trailing text, gives -1.
  if (std::string_view(end) != "Z") return -1;
  return static_cast<int64_t>(timegm(&tm));
}

Result<Shape> CheckShape(std::string_view xml) {
  auto doc = ParseXml(xml);
  // The parsed document is freed on return; the Shape holds only copied strings.
  if (!doc) return fail(wrap("saml response", doc.error()));
  return CheckShape(**doc);
}

Result<Shape> CheckShape(const _xmlDoc& doc) {
  const xmlNode* root = xmlDocGetRootElement(&doc);
  if (!Is(root, kProtocolNs, "Response")) return fail(Refused("root is not a Response"));

  // Every element: unique IDs, the assertions and signatures wherever they are.
  std::set<std::string> ids;
  std::vector<const xmlNode*> assertions, signatures;
  bool duplicate = false, encrypted = false;
  Walk(root, [&](const xmlNode* n) {
    // Every element with an ID attribute counts, whatever its namespace; two empty IDs are a
    // duplicate too.
    if (xmlHasProp(n, X("ID"))) duplicate |= !ids.insert(Attr(n, "ID")).second;
    if (Is(n, kAssertionNs, "Assertion")) assertions.push_back(n);
    if (Is(n, kAssertionNs, "EncryptedAssertion")) encrypted = true;
    if (Is(n, kDsNs, "Signature")) signatures.push_back(n);
  });
  if (duplicate) return fail(Refused("duplicate ID"));
  if (encrypted) return fail(Refused("encrypted assertion"));
  // The single assertion must be a direct child of the root; one nested deeper is refused even if
  // alone.
  if (assertions.size() != 1 || assertions.front()->parent != root) {
    return fail(Refused("not exactly one assertion under the response"));
  }
  const xmlNode* assertion = assertions.front();
  Shape shape;
  for (const xmlNode* sig : signatures) {
    const xmlNode* parent = sig->parent;
    // Any signature elsewhere in the tree, at any depth, fails the whole response.
    if (parent != root && parent != assertion) return fail(Refused("signature out of place"));
    const xmlNode* info = Child(sig, kDsNs, "SignedInfo");
    auto refs = info ? Children(info, kDsNs, "Reference") : std::vector<const xmlNode*>{};
    std::string id = Attr(parent, "ID");
    // The one Reference must name its own parent: a parent with ID "_a1" needs URI "#_a1"; a
    // parent with no ID is refused.
    if (refs.size() != 1 || id.empty() || Attr(refs.front(), "URI") != "#" + id) {
      return fail(Refused("signature does not cover its element"));
    }
    // Tells the two signed elements apart by parent; a second signature on the same parent is
    // refused.
    bool& flag = parent == root ? shape.response_signed : shape.assertion_signed;
    if (flag) return fail(Refused("two signatures on one element"));
    flag = true;
  }
  if (!shape.response_signed && !shape.assertion_signed) return fail(Refused("not signed"));

  shape.response_has_issuer = Child(root, kAssertionNs, "Issuer") != nullptr;
  if (const xmlNode* issuer = Child(assertion, kAssertionNs, "Issuer")) {
    shape.assertion_issuer = Content(issuer);
  }
  shape.response_id = Attr(root, "ID");
  shape.assertion_id = Attr(assertion, "ID");
  shape.in_response_to = Attr(root, "InResponseTo");
  shape.destination = Attr(root, "Destination");
  shape.issue_instant = Attr(assertion, "IssueInstant");
  if (const xmlNode* subject = Child(assertion, kAssertionNs, "Subject")) {
    if (const xmlNode* name_id = Child(subject, kAssertionNs, "NameID")) {
      shape.assertion.has_name_id = true;
      shape.assertion.name_id = Content(name_id);
      shape.assertion.name_id_format = Attr(name_id, "Format");
    }
    // Only the first bearer confirmation is read, even when it has no SubjectConfirmationData;
    // later ones are ignored.
    for (const xmlNode* conf : Children(subject, kAssertionNs, "SubjectConfirmation")) {
      if (Attr(conf, "Method") != kBearer) continue;
      if (const xmlNode* data = Child(conf, kAssertionNs, "SubjectConfirmationData")) {
        shape.subject_in_response_to = Attr(data, "InResponseTo");
        shape.recipient = Attr(data, "Recipient");
        shape.subject_not_on_or_after = Attr(data, "NotOnOrAfter");
      }
      break;
    }
  }
  if (const xmlNode* conditions = Child(assertion, kAssertionNs, "Conditions")) {
    shape.not_before = Attr(conditions, "NotBefore");
    shape.not_on_or_after = Attr(conditions, "NotOnOrAfter");
    // Each AudienceRestriction keeps its own list, so restrictions stay apart instead of being
    // merged.
    for (const xmlNode* r : Children(conditions, kAssertionNs, "AudienceRestriction")) {
      std::vector<std::string> audiences;
      for (const xmlNode* a : Children(r, kAssertionNs, "Audience")) {
        audiences.push_back(Content(a));
      }
      shape.audience_restrictions.push_back(std::move(audiences));
    }
  }
  // Attributes of every AttributeStatement are gathered into one list in document order.
  for (const xmlNode* st : Children(assertion, kAssertionNs, "AttributeStatement")) {
    for (const xmlNode* a : Children(st, kAssertionNs, "Attribute")) {
      Attribute attr{Attr(a, "Name"), Attr(a, "FriendlyName"), {}};
      for (const xmlNode* v : Children(a, kAssertionNs, "AttributeValue")) {
        attr.values.push_back(Content(v));
      }
      shape.assertion.attributes.push_back(std::move(attr));
    }
  }
  return shape;
}

// Changes doc in place before writing it out, so the caller's tree keeps the added Issuer.
Result<std::string> WithResponseIssuer(_xmlDoc& doc, const std::string& issuer) {
  xmlNode* root = xmlDocGetRootElement(&doc);
  if (root == nullptr) return fail(Errc::bad_input, "no response");
  xmlNode* node = xmlNewDocNode(&doc, nullptr, X("Issuer"), nullptr);
  if (node == nullptr) return fail(Errc::other, "xml: no memory");
  // Reuses a declaration of the assertion namespace in scope at the root; otherwise the new
  // element declares its own "saml" prefix.
  xmlNs* ns = xmlSearchNsByHref(&doc, root, X(kAssertionNs));
  if (ns == nullptr) ns = xmlNewNs(node, X(kAssertionNs), X("saml"));
  xmlSetNs(node, ns);
  // Added as text, never parsed as markup.
  xmlNodeAddContentLen(node, X(issuer), static_cast<int>(issuer.size()));
  // The Issuer comes first in a Response.
  if (root->children != nullptr) {
    // Put before the first child node, whatever its kind, so no element precedes the Issuer.
    xmlAddPrevSibling(root->children, node);
  } else {
    xmlAddChild(root, node);
  }
  xmlChar* out = nullptr;
  int size = 0;
  // Dumping the document includes an XML declaration naming UTF-8.
  xmlDocDumpMemoryEnc(&doc, &out, &size, "UTF-8");
  if (out == nullptr) return fail(Errc::other, "xml: response could not be written");
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
  xmlFree(out);
  return text;
}

}  // namespace ludra::api::saml
