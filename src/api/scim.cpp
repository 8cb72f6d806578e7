// SCIM 2.0 Users for an identity provider's provisioning client: an account is the SCIM user, its
// disabled flag the inverse of "active". Deleting disables and ends the sessions; rows stay. Every
// answer with a body, failures included, is a SCIM document.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/audit_row.h"
#include "api/handler.h"
#include "api/respond.h"
#include "api/sign_on.h"
#include "base/json.h"
#include "base/text.h"

namespace ludra::api {

namespace {

constexpr std::string_view kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr std::string_view kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";

records::StrList Schema(std::string_view s) {
  return records::StrList(std::vector<std::string>{std::string(s)});
}

struct ScimMeta {
  std::string resource_type = "User";

  static constexpr auto json_fields() {
    return std::tuple{json::field("resourceType", &ScimMeta::resource_type)};
  }
};

struct ScimUser {
  records::StrList schemas = Schema(kUserSchema);
  std::string id;
  std::string user_name;
  std::string display_name;
  bool active = false;
  ScimMeta meta;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("schemas", &ScimUser::schemas),
        json::field("id", &ScimUser::id),
        json::field("userName", &ScimUser::user_name),
        json::field("displayName", &ScimUser::display_name),
        json::field("active", &ScimUser::active),
        json::field("meta", &ScimUser::meta),
    };
  }
};

struct ScimList {
  records::StrList schemas = Schema(kListSchema);
  int64_t total_results = 0;
  json::List<ScimUser> resources = json::List<ScimUser>::Empty();

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("schemas", &ScimList::schemas),
        json::field("totalResults", &ScimList::total_results),
        json::field("Resources", &ScimList::resources),
    };
  }
};

// RFC 7644's error document; scimType is sent for the bad-request kinds it names.
struct ScimError {
  records::StrList schemas = Schema(kErrorSchema);
  std::string status;
  std::string scim_type;
  std::string detail;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("schemas", &ScimError::schemas),
        json::field("status", &ScimError::status),
        json::field_omitempty("scimType", &ScimError::scim_type),
        json::field("detail", &ScimError::detail),
    };
  }
};

struct ScimName {
  std::string given_name;
  std::string family_name;

  static constexpr auto json_fields() {
    return std::tuple{json::field("givenName", &ScimName::given_name),
                      json::field("familyName", &ScimName::family_name)};
  }
};

struct CreateBody {
  std::string user_name;
  std::string display_name;
  ScimName name;
  std::optional<bool> active;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("userName", &CreateBody::user_name),
        json::field("displayName", &CreateBody::display_name),
        json::field("name", &CreateBody::name),
        json::field("active", &CreateBody::active),
    };
  }
};

struct ReplaceBody {
  std::optional<bool> active;

  static constexpr auto json_fields() {
    return std::tuple{json::field("active", &ReplaceBody::active)};
  }
};

struct PatchOp {
  std::string op;
  std::string path;
  json::Value value;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("op", &PatchOp::op),
        json::field("path", &PatchOp::path),
        json::field("value", &PatchOp::value),
    };
  }
};

struct PatchBody {
  json::List<PatchOp> operations;

  static constexpr auto json_fields() {
    return std::tuple{json::field("Operations", &PatchBody::operations)};
  }
};

void scimError(net::ResponseWriter& w, int status, std::string_view detail,
               std::string_view scim_type = "") {
  writeJSON(w, status,
            ScimError{Schema(kErrorSchema), std::to_string(status), std::string(scim_type),
                      std::string(detail)});
}

ScimUser Resource(const records::Account& a) {
  ScimUser u;
  u.id = a.id;
  u.user_name = a.username;
  u.display_name = a.display_name;
  u.active = !a.disabled;
  return u;
}

// The account of the path's id; answers 404 itself (a read failure included) and gives nullopt.
std::optional<records::Account> AccountOr404(store::Store& s, net::Request& r,
                                             net::ResponseWriter& w) {
  auto a = s.GetAccount(PathValue(r, "id"));
  if (!a || !*a) {
    scimError(w, 404, "user not found");
    return std::nullopt;
  }
  return **a;
}

// Sets the flag to each of actives in turn (a patch may carry several); a deactivation also ends
// the account's sessions. The flags, the provisioning client's own right (read first) and the
// request's audit row, with status, commit in one transaction.
Status SetActive(store::Store& s, net::Request& r, records::Account& a,
                 const std::vector<bool>& actives, int status) {
  if (actives.empty()) return {};
  Status st = CommitAudited(r, status, [&] {
    return s.WithRight(PrincipalFrom(r).id, "admin", [&]() -> Status {
      for (bool active : actives) {
        if (auto set = s.SetAccountDisabled(a.id, !active); !set) return set;
      }
      return {};
    });
  });
  if (!st) return st;
  a.disabled = !actives.back();
  return {};
}

// 403 for a provisioning client whose right fell meanwhile, else 500.
void scimWriteFailed(net::ResponseWriter& w, const Error& e) {
  scimError(w, e.code == Errc::forbidden ? 403 : 500, e.message);
}

// A patch value as a flag: a boolean is itself, a text is "true" in any case, anything else false.
bool Flag(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return text::ascii_equal_fold(v.get_ref<const std::string&>(), "true");
  return false;
}

}  // namespace

// The user name a list filter asks for: nullopt without a filter (every user), the name for
// `userName eq "name"` (the name as a JSON string, or bare without blanks or quotes), and a
// bad_input for any other filter, which must not be read as no filter.
Result<std::optional<std::string>> scimFilterUserName(std::string_view filter) {
  filter = text::trim_space(filter);
  if (filter.empty()) return std::optional<std::string>();
  auto word = [&filter] {
    std::string_view w = filter.substr(0, filter.find_first_of(" \t\r\n"));
    filter = text::trim_space(filter.substr(w.size()));
    return w;
  };
  std::string_view attribute = word(), op = word(), value = filter;
  Error unsupported{Errc::bad_input,
                    R"(unsupported filter: only userName eq "name" is understood)"};
  if (!text::ascii_equal_fold(attribute, "userName") || !text::ascii_equal_fold(op, "eq") ||
      value.empty()) {
    return fail(unsupported);
  }
  if (value.front() == '"') {
    auto parsed = json::parse_whole(value);
    if (!parsed || !parsed->is_string()) return fail(unsupported);
    return std::optional<std::string>(parsed->get<std::string>());
  }
  if (value.find_first_of(" \t\r\n\"") != std::string_view::npos) return fail(unsupported);
  return std::optional<std::string>(std::string(value));
}

void scimCreateUser(const Settings&, net::Request& r, net::ResponseWriter& w) {
  CreateBody body;
  if (auto st = readJSON(r, body); !st) {
    return scimError(w, 400, st.error().message, "invalidSyntax");
  }
  if (body.user_name.empty()) return scimError(w, 400, "userName is required", "invalidValue");
  std::string display = body.display_name;
  if (display.empty()) {
    display = std::string(text::trim_space(body.name.given_name + " " + body.name.family_name));
  }
  store::Store& s = store(r);
  // A name someone holds is theirs: the provisioning client is told so rather than handed the
  // holder's account (which may be a password account of someone else altogether).
  // An inactive user is made inactive in its insert: no sign-on enters it between.
  auto created = s.CreateAccount(body.user_name, randToken() + randToken(), display, "user", "",
                                 store::AccountOrigin::scim, {}, body.active && !*body.active,
                                 PrincipalFrom(r).id);
  if (!created) {
    if (created.error().code == Errc::conflict) {
      return scimError(w, 409, created.error().message, "uniqueness");
    }
    if (created.error().code == Errc::forbidden) return scimError(w, 403, created.error().message);
    return scimError(w, 400, created.error().message, "invalidValue");
  }
  writeJSON(w, 201, Resource(*created));
}

namespace {

// Every account as a SCIM list, read and sent a page at a time: the count comes first, read on a
// snapshot of its own (an account made or removed while the list is read may be counted
// otherwise).
void ScimListAll(net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  auto count = s.CountAccountsSnapshot();
  if (!count) return scimError(w, 500, count.error().message);
  ScimList head;
  head.total_results = *count;
  ListShape shape = PresentList();
  std::tie(shape.prefix, shape.suffix) = AroundLastList(json::encode(head), shape.when_empty);
  shape.fail = [](net::ResponseWriter& w, int status, std::string_view message) {
    scimError(w, status, message);
  };
  writeJSONPages<ScimUser>(
      r, w,
      [&](const auto& sink) {
        return s.ForEachAccountPage([&](std::span<records::Account> page) -> Status {
          std::vector<ScimUser> users;
          users.reserve(page.size());
          for (const records::Account& a : page) users.push_back(Resource(a));
          return sink(users);
        });
      },
      std::move(shape));
}

}  // namespace

void scimListUsers(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto name = scimFilterUserName(r.query("filter"));
  if (!name) return scimError(w, 400, name.error().message, "invalidFilter");
  if (!*name) return ScimListAll(r, w);
  ScimList list;
  if (auto found = store(r).AccountByUsername(**name); found && *found) {
    list.resources.push_back(Resource(**found));
  }
  list.total_results = static_cast<int64_t>(list.resources.size());
  writeJSON(w, 200, list);
}

void scimGetUser(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto a = store(r).GetAccount(PathValue(r, "id"));
  if (!a) return scimError(w, 500, a.error().message);
  if (!*a) return scimError(w, 404, "user not found");
  writeJSON(w, 200, Resource(**a));
}

void scimReplaceUser(const Settings&, net::Request& r, net::ResponseWriter& w) {
  ReplaceBody body;
  if (auto st = readJSON(r, body); !st) {
    return scimError(w, 400, st.error().message, "invalidSyntax");
  }
  store::Store& s = store(r);
  auto a = AccountOr404(s, r, w);
  if (!a) return;
  if (body.active) {
    if (auto st = SetActive(s, r, *a, {*body.active}, 200); !st) {
      return scimWriteFailed(w, st.error());
    }
  }
  writeJSON(w, 200, Resource(*a));
}

void scimPatchUser(const Settings&, net::Request& r, net::ResponseWriter& w) {
  PatchBody body;
  if (auto st = readJSON(r, body); !st) {
    return scimError(w, 400, st.error().message, "invalidSyntax");
  }
  store::Store& s = store(r);
  auto a = AccountOr404(s, r, w);
  if (!a) return;
  std::vector<bool> actives;
  for (const PatchOp& op : body.operations) {
    if (!text::ascii_equal_fold(op.op, "replace") && !text::ascii_equal_fold(op.op, "add")) {
      continue;
    }
    const json::Value* value = nullptr;
    if (text::ascii_equal_fold(op.path, "active")) {
      value = &op.value;
    } else if (op.path.empty()) {
      if (!op.value.is_object()) {
        value = &op.value;
      } else if (auto it = op.value.find("active"); it != op.value.end()) {
        value = &*it;
      }
    }
    if (value != nullptr) actives.push_back(Flag(*value));
  }
  if (auto st = SetActive(s, r, *a, actives, 200); !st) return scimWriteFailed(w, st.error());
  writeJSON(w, 200, Resource(*a));
}

void scimDeleteUser(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  auto a = AccountOr404(s, r, w);
  if (!a) return;
  if (auto st = SetActive(s, r, *a, {false}, 204); !st) return scimWriteFailed(w, st.error());
  w.set_status(204);
}

}  // namespace ludra::api
