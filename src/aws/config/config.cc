/*
 * Builds a Config from option functions, the environment and the shared AWS files.
 * LoadDefaultConfig runs the options over one LoadOptions record, merges the files into a map of
 * profiles, settles region and FIPS from the first source that names them, and then takes the
 * caller's credentials provider or puts a chain of providers behind a cache. It calls no Retrieve
 * itself: the two providers defined here keep copies of what they need and do their STS work when
 * asked for credentials. A later option replaces an earlier one for the same field, except
 * user-agent entries, which add up.
 */
#include "aws/config/config.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "aws/credentials/providers.h"
#include "aws/sts/sts.h"
#include "core/fd_io.h"

namespace tv::aws {

std::string ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

namespace {

using Profile = std::map<std::string, std::string>;

struct SharedFiles {
  std::map<std::string, Profile> profiles;  // profile name -> merged keys

  // The pointer leads into the map, so it is valid only while this SharedFiles lives and keeps the
  // entry.
  const Profile* Find(const std::string& name) const {
    auto it = profiles.find(name);
    return it == profiles.end() ? nullptr : &it->second;
  }
};

std::string Home(const EnvLookup& env) { return env("HOME"); }

// File lists given by options replace the variable and the home path altogether. With HOME=/home/u
// and nothing else set, the files are /home/u/.aws/config and /home/u/.aws/credentials.
SharedFiles LoadShared(const LoadOptions& o) {
  std::vector<std::string> config_files = o.SharedConfigFiles;
  std::vector<std::string> cred_files = o.SharedCredentialsFiles;
  if (config_files.empty()) {
    std::string f = o.Getenv("AWS_CONFIG_FILE");
    config_files.push_back(f.empty() ? Home(o.Getenv) + "/.aws/config" : f);
  }
  if (cred_files.empty()) {
    std::string f = o.Getenv("AWS_SHARED_CREDENTIALS_FILE");
    cred_files.push_back(f.empty() ? Home(o.Getenv) + "/.aws/credentials" : f);
  }
  SharedFiles out;
  // A missing or unreadable file counts as empty.
  auto read = [](const std::string& path) -> std::string {
    Result<std::string> text = ReadFile(path);
    return text.ok() ? std::move(text).value() : std::string();
  };
  for (const auto& path : config_files) {
    for (auto& [section, keys] : ParseIni(read(path))) {
      std::string name;
      if (section == "default") {
        name = "default";
      } else if (section.starts_with("profile ")) {
        // "profile " is 8 characters long, so "profile dev" becomes "dev", the name the
        // credentials file uses for the same profile.
        name = section.substr(8);
      } else {
        continue;  // sso-session and other section kinds are not profiles
      }
      // Merging goes key by key: a later file that sets only region keeps the role_arn of an
      // earlier one. A section without keys creates no entry, so Find reports that profile as
      // absent.
      for (auto& [k, v] : keys) out.profiles[name][k] = v;
    }
  }
  // The credentials file overrides the config file for the same profile.
  for (const auto& path : cred_files) {
    for (auto& [section, keys] : ParseIni(read(path))) {
      for (auto& [k, v] : keys) out.profiles[section][k] = v;
    }
  }
  return out;
}

// A null profile, a missing key and an empty value all read as empty text, so callers need no null
// check.
std::string Get(const Profile* p, const char* key) {
  if (!p) return "";
  auto it = p->find(key);
  return it == p->end() ? "" : it->second;
}

// The credentials named by a profile: role assumption (role_arn with source_profile or
// web_identity_token_file) or static keys.
class SharedProfileProvider : public CredentialsProvider {
 public:
  SharedProfileProvider(SharedFiles files, std::string profile, Config base)
      : files_(std::move(files)), profile_(std::move(profile)), base_(std::move(base)) {}

  Result<Credentials> Retrieve(const Context& ctx) override {
    // The visited names belong to one call; a set kept across calls would report a cycle on the
    // second Retrieve.
    std::set<std::string> seen;
    return Resolve(ctx, profile_, &seen);
  }

 private:
  // Resolves one profile, calling itself for source_profile. If a has role_arn and source_profile
  // b, and b holds keys, the inner call returns b's keys and they sign the AssumeRole request for
  // a's role.
  Result<Credentials> Resolve(const Context& ctx, const std::string& name,
                              std::set<std::string>* seen) {
    const Profile* p = files_.Find(name);
    if (!p) return NotConfigured(absl::StrCat("shared config profile ", name, " not found"));
    // The name is recorded before the recursion, so a -> b -> a ends at the second visit to a. The
    // error carries no not-configured mark, so IsNotConfigured is false for it.
    if (!seen->insert(name).second) {
      return Errorf("shared config profile %s: source_profile cycle", name);
    }
    std::string role = Get(p, "role_arn");
    // Static keys are read only without a role_arn; a profile that has both goes through the role.
    // The session token may be empty, while the two keys are required.
    if (role.empty()) {
      Credentials c;
      c.AccessKeyID = Get(p, "aws_access_key_id");
      c.SecretAccessKey = Get(p, "aws_secret_access_key");
      c.SessionToken = Get(p, "aws_session_token");
      c.Source = "SharedConfigCredentials";
      if (!c.HasKeys()) {
        return NotConfigured(absl::StrCat("shared config profile ", name, " holds no keys"));
      }
      return c;
    }
    // Work on a copy, so that the region and source keys set for this role never reach base_ or
    // another profile in the recursion.
    Config cfg = base_;
    // A region already settled by LoadDefaultConfig wins; the profile's own region only fills a
    // gap.
    if (std::string r = Get(p, "region"); !r.empty() && cfg.Region.empty()) cfg.Region = r;
    std::string session = Get(p, "role_session_name");
    // A token file takes precedence over source_profile. The token itself proves the identity, so
    // this client needs no credentials in cfg.
    if (std::string token_file = Get(p, "web_identity_token_file"); !token_file.empty()) {
      auto client = sts::NewFromConfig(cfg);
      if (!client.ok()) return client.error();
      return sts::NewWebIdentityRoleProvider(client.value(), role, token_file, session)
          ->Retrieve(ctx);
    }
    std::string source = Get(p, "source_profile");
    if (source.empty()) {
      return Errorf("shared config profile %s: role_arn without source_profile", name);
    }
    auto src = Resolve(ctx, source, seen);
    if (!src.ok()) {
      // A profile with a role is configured even when its source is not. Rebuilding the error from
      // its text drops the not-configured mark, so the failure is reported instead of the chain
      // moving on to some other identity.
      if (IsNotConfigured(src.error())) {
        return Errorf("shared config profile %s: %s", name, src.error().Text());
      }
      return src.error();
    }
    // The source keys are fixed for this one STS call only; each Retrieve resolves the source
    // again.
    cfg.Credentials =
        NewStaticCredentialsProvider(src->AccessKeyID, src->SecretAccessKey, src->SessionToken);
    auto client = sts::NewFromConfig(cfg);
    if (!client.ok()) return client.error();
    std::vector<sts::AssumeRoleOption> opts;
    std::string ext = Get(p, "external_id");
    std::string dur = Get(p, "duration_seconds");
    // The strings are captured by value, so the option does not depend on this call's locals.
    opts.push_back([ext, dur, session](sts::AssumeRoleOptions& o) {
      o.ExternalID = ext;
      o.RoleSessionName = session;
      int secs = 0;
      // A missing, non-numeric, zero or negative duration keeps the option's default; "3600" gives
      // one hour.
      if (absl::SimpleAtoi(dur, &secs) && secs > 0) o.Duration = absl::Seconds(secs);
    });
    return sts::NewAssumeRoleProvider(client.value(), role, std::move(opts))->Retrieve(ctx);
  }

  SharedFiles files_;
  std::string profile_;
  Config base_;
};

// Web identity named by the environment.
class EnvWebIdentityProvider : public CredentialsProvider {
 public:
  explicit EnvWebIdentityProvider(Config base) : base_(std::move(base)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    // The variables are read on each Retrieve, not when the provider is built.
    std::string file = base_.Getenv("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string role = base_.Getenv("AWS_ROLE_ARN");
    // Without a token file this source is unused and the chain may go on; a token file without a
    // role is a half-made setup and gives a plain error.
    if (file.empty()) return NotConfigured("web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set");
    if (role.empty()) return Error::New("web identity: AWS_ROLE_ARN not set");
    auto client = sts::NewFromConfig(base_);
    if (!client.ok()) return client.error();
    return sts::NewWebIdentityRoleProvider(client.value(), role, file,
                                           base_.Getenv("AWS_ROLE_SESSION_NAME"))
        ->Retrieve(ctx);
  }

 private:
  Config base_;
};

// Only "true" in any letter case counts; "1" and "yes" are false.
bool Truthy(const std::string& v) { return absl::AsciiStrToLower(v) == "true"; }

}  // namespace

LoadOptionsFunc WithRegion(std::string region) {
  return [region = std::move(region)](LoadOptions& o) {
    // This sets the optional even for empty text, so WithRegion("") turns off the environment and
    // profile lookups.
    o.Region = region;
    return Error();
  };
}
LoadOptionsFunc WithBaseEndpoint(std::string url) {
  return [url = std::move(url)](LoadOptions& o) {
    o.BaseEndpoint = url;
    return Error();
  };
}
LoadOptionsFunc WithUseFIPSEndpoint(bool on) {
  return [on](LoadOptions& o) {
    // An explicit false is also a choice: it overrides AWS_USE_FIPS_ENDPOINT=true.
    o.UseFIPSEndpoint = on;
    return Error();
  };
}
LoadOptionsFunc WithCredentialsProvider(std::shared_ptr<CredentialsProvider> provider) {
  return [provider = std::move(provider)](LoadOptions& o) {
    o.Credentials = provider;
    return Error();
  };
}
LoadOptionsFunc WithSharedConfigProfile(std::string profile) {
  return [profile = std::move(profile)](LoadOptions& o) {
    o.SharedConfigProfile = profile;
    return Error();
  };
}
LoadOptionsFunc WithSharedConfigFiles(std::vector<std::string> files) {
  return [files = std::move(files)](LoadOptions& o) {
    o.SharedConfigFiles = files;
    return Error();
  };
}
LoadOptionsFunc WithSharedCredentialsFiles(std::vector<std::string> files) {
  return [files = std::move(files)](LoadOptions& o) {
    o.SharedCredentialsFiles = files;
    return Error();
  };
}
LoadOptionsFunc WithHTTPClient(std::shared_ptr<httpclient::Client> client) {
  return [client = std::move(client)](LoadOptions& o) {
    o.HTTPClient = client;
    return Error();
  };
}
LoadOptionsFunc WithAppendUserAgent(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](LoadOptions& o) {
    o.UserAgent.push_back({key, value});
    return Error();
  };
}
LoadOptionsFunc WithRetryOptions(RetryOptions retry) {
  return [retry](LoadOptions& o) {
    o.Retry = retry;
    return Error();
  };
}
LoadOptionsFunc WithEC2IMDSEndpoint(std::string url) {
  return [url = std::move(url)](LoadOptions& o) {
    o.EC2IMDSEndpoint = url;
    return Error();
  };
}
LoadOptionsFunc WithEnvironment(EnvLookup env) {
  return [env = std::move(env)](LoadOptions& o) {
    o.Getenv = env;
    return Error();
  };
}

// Entries {"app", "1 2"} and {"x", ""} give "tv-aws/1.0.0 app/1-2 x". An entry without a key is
// dropped along with its value.
std::string UserAgentHeader(const Config& cfg) {
  std::string out = absl::StrCat(kSDKName, "/", kSDKVersion);
  for (const auto& e : cfg.UserAgent) {
    // Header values cannot hold line breaks; blanks inside a key or value would split it.
    auto clean = [](std::string s) {
      for (char& c : s) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') c = '-';
      }
      return s;
    };
    if (e.Key.empty()) continue;
    absl::StrAppend(&out, " ", clean(e.Key));
    if (!e.Value.empty()) absl::StrAppend(&out, "/", clean(e.Value));
  }
  return out;
}

Result<Config> LoadDefaultConfig(const Context& ctx, const std::vector<LoadOptionsFunc>& opts) {
  LoadOptions o;
  for (const auto& f : opts) {
    if (!f) continue;
    if (Error e = f(o)) return e;
  }
  // An option may have stored an empty function; every lookup below calls Getenv, so this must
  // come first.
  if (!o.Getenv) o.Getenv = ProcessEnv;

  Config cfg;
  cfg.Getenv = o.Getenv;
  if (o.Now) cfg.Now = o.Now;
  cfg.BaseEndpoint = o.BaseEndpoint;
  cfg.UserAgent = o.UserAgent;
  if (o.Retry) cfg.Retry = *o.Retry;
  cfg.HTTPClient = o.HTTPClient;
  if (!cfg.HTTPClient) {
    auto client = httpclient::New();
    if (!client.ok()) return Wrap(client.error(), "create AWS HTTP client");
    cfg.HTTPClient = client.value();
  }

  std::string profile = o.SharedConfigProfile;
  bool explicit_profile = !profile.empty();
  if (profile.empty()) profile = o.Getenv("AWS_PROFILE");
  if (profile.empty()) profile = o.Getenv("AWS_DEFAULT_PROFILE");
  // A profile named by a variable counts as explicit too; only the fallback "default" may be
  // missing without an error.
  explicit_profile = explicit_profile || !profile.empty();
  if (profile.empty()) profile = "default";
  SharedFiles files = LoadShared(o);
  const Profile* prof = files.Find(profile);
  // A caller's own provider makes the profile's credentials unnecessary, so a missing profile is
  // then tolerated and its settings read as empty.
  if (explicit_profile && !prof && !o.Credentials) {
    return Errorf("failed to get shared config profile, %s", profile);
  }

  if (o.Region) {
    cfg.Region = *o.Region;
  } else {
    cfg.Region = o.Getenv("AWS_REGION");
    if (cfg.Region.empty()) cfg.Region = o.Getenv("AWS_DEFAULT_REGION");
    if (cfg.Region.empty()) cfg.Region = Get(prof, "region");
  }
  if (o.UseFIPSEndpoint) {
    cfg.UseFIPSEndpoint = *o.UseFIPSEndpoint;
  } else if (std::string v = o.Getenv("AWS_USE_FIPS_ENDPOINT"); !v.empty()) {
    cfg.UseFIPSEndpoint = Truthy(v);
  } else {
    cfg.UseFIPSEndpoint = Truthy(Get(prof, "use_fips_endpoint"));
  }

  if (o.Credentials) {
    // The caller's provider is used as given, with no cache added around it.
    cfg.Credentials = o.Credentials;
    return cfg;
  }
  // The default chain. Role assumption inside it signs with credentials of its own, so the STS
  // calls use a copy of the configuration without the chain.
  Config base = cfg;
  base.Credentials = nullptr;
  // A profile chosen by an option names the credentials to use: the environment's keys and web
  // identity do not override it.
  bool chosen_profile = !o.SharedConfigProfile.empty();
  // The order of the pushes is the order of precedence.
  std::vector<std::shared_ptr<CredentialsProvider>> chain;
  if (!chosen_profile) chain.push_back(NewEnvProvider(o.Getenv));
  chain.push_back(std::make_shared<SharedProfileProvider>(files, profile, base));
  if (!chosen_profile) chain.push_back(std::make_shared<EnvWebIdentityProvider>(base));
  chain.push_back(NewContainerProvider(o.Getenv, cfg.HTTPClient));
  chain.push_back(NewEC2RoleCreds(o.Getenv, cfg.HTTPClient, o.EC2IMDSEndpoint));
  CredentialsCacheOptions copts;
  // The cache judges expiry by the same clock as the rest of the configuration, so a fake clock
  // governs both.
  copts.Now = cfg.Now;
  cfg.Credentials = NewCredentialsCache(NewChainProvider(std::move(chain)), copts);
  (void)ctx;
  return cfg;
}

}  // namespace tv::aws
