// The SAML service provider's parts that do not need a request: the key pair it makes for
// itself, its metadata document, the checks a posted response must pass before the XML library
// reads it, and how a person's name and e-mail are read from an assertion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct _xmlDoc;

namespace ludra::api::saml {

struct XmlDocFree {
  void operator()(_xmlDoc* d) const;
};
using XmlDoc = std::unique_ptr<_xmlDoc, XmlDocFree>;

// Parses XML from outside (a posted response, identity-provider metadata) in whatever encoding it
// declares. A document that declares a document type (internal or external subset) is refused as
// soon as the parser meets the declaration, before any entity is declared or expanded
// (Errc::forbidden); text that is not XML is Errc::bad_input. No network, no DTD loading.
[[nodiscard]] Result<XmlDoc> ParseXml(std::string_view xml);

struct KeyPair {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "RSA PRIVATE KEY" block (PKCS #1)
};

// RSA 2048, serial 1, subject and issuer CN "LudraVarn SAML SP", valid from an hour ago for ten
// calendar years, key usage digital signature and key encipherment.
[[nodiscard]] Result<KeyPair> GenerateSPKeypair();

// The metadata of the service provider: entity id, signing certificate (base64 DER), the persistent
// name identifier format and the HTTP-POST assertion consumer service, indented by two blanks, no
// XML declaration.
[[nodiscard]] Result<std::string> SPMetadata(std::string_view entity_id,
                                             std::string_view cert_der_base64,
                                             std::string_view acs_url);

// One attribute of an assertion: name, friendly name and its values' texts.
struct Attribute {
  std::string name;
  std::string friendly_name;
  std::vector<std::string> values;
};

// What sign-on reads of a validated assertion.
struct AssertionInfo {
  std::vector<Attribute> attributes;  // of every attribute statement, in document order
  bool has_name_id = false;
  std::string name_id;
  std::string name_id_format;  // the NameID's Format, "" when it gives none
};

// The name identifier formats the coordinator asks for and refuses: a persistent identifier stays
// the person's at every sign-on; a transient one is new each time, so it can never stand for an
// account.
inline constexpr std::string_view kPersistentNameID =
    "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
inline constexpr std::string_view kTransientNameID =
    "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";

// The person's e-mail address: the first value that has the form of an address (as its name key
// reads, so look-alike forms count and are refused later) among the attributes named exactly for it
// ("mail" or its object identifier, "email", the claims "emailaddress" form), in document order;
// else "". Other names (friendly names too, which are only for display) and values that are no
// addresses are not an e-mail, however they read.
std::string samlEmailAttribute(const AssertionInfo& a);
// The first value of the first attribute whose key holds "displayname" or "name" but not
// "username" (even when that value is empty), else "".
std::string samlDisplayName(const AssertionInfo& a);

// The limits on what a browser posts to the assertion consumer service.
inline constexpr size_t kMaxSAMLResponse = 256 * 1024;  // base64 text
inline constexpr size_t kMaxRelayState = 80;            // bytes, as SAML bindings allow

// What a response's XML must look like before the SAML library verifies it: parsed by ParseXml
// (so no document type and no entities), a samlp:Response root with exactly one saml:Assertion as
// its direct child, no encrypted assertion, unique ID attributes, and every ds:Signature a direct
// child of the Response or the Assertion whose one reference names that element's ID; at least one
// signature. Answers the assertion's data, read from that one assertion, or why not.
struct Shape {
  bool response_signed = false;
  bool assertion_signed = false;
  std::string response_id;
  std::string assertion_id;
  // The Response's own Issuer may be left out when the Response is unsigned; the Assertion's
  // names the identity provider then.
  bool response_has_issuer = false;
  std::string assertion_issuer;
  std::string in_response_to;  // of the Response
  std::string destination;
  // Of the Assertion, which every accepted signature covers (the Response's own may be unsigned).
  std::string issue_instant;
  // The Assertion's Conditions window, "" where it gives none.
  std::string not_before;
  std::string not_on_or_after;
  std::string subject_in_response_to;  // of the bearer confirmation data
  std::string recipient;
  std::string subject_not_on_or_after;
  // The Audience texts of each AudienceRestriction of the assertion's Conditions.
  std::vector<std::vector<std::string>> audience_restrictions;
  AssertionInfo assertion;
};
[[nodiscard]] Result<Shape> CheckShape(const _xmlDoc& doc);
[[nodiscard]] Result<Shape> CheckShape(std::string_view xml);  // ParseXml, then the above

// The response doc with an Issuer naming issuer put first under its root, written as UTF-8: lasso
// finds the identity provider of a response by its Issuer alone. For an unsigned Response only
// (its signature would cover the change); the assertion it carries is untouched.
[[nodiscard]] Result<std::string> WithResponseIssuer(_xmlDoc& doc, const std::string& issuer);

// What the coordinator needs of the identity provider's metadata: its entity id and the first
// redirect-binding sign-on service of its descriptors, in document order.
struct IdpInfo {
  std::string entity_id;
  std::string redirect_sso;
};
[[nodiscard]] Result<IdpInfo> ReadIdpMetadata(std::string_view xml);

// Seconds since the Unix epoch of an xs:dateTime in UTC ("2026-01-02T03:04:05Z", fractions
// allowed); nullopt-like -1 when it cannot be read.
int64_t ParseInstant(std::string_view text);

}  // namespace ludra::api::saml
