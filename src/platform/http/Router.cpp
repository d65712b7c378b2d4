/*
 * Turns mapped routes into a frozen table and picks the endpoint for a request. Mapping calls on
 * groups end in Router::Add, which stores an entry holding the parsed pattern, handler and owning
 * group. Build then runs the stored conventions over the entries and publishes them in mapping
 * order. Match reads only that published list, narrowing it by path, verb, body type and
 * precedence, so Build must come first.
 */
#include "platform/http/Router.h"

#include <algorithm>
#include <stdexcept>

#include "platform/http/Headers.h"
#include "platform/http/Url.h"

namespace platform::http {

EndpointBuilder RouteGroup::Map(std::string method, std::string_view pattern, Handler handler) {
  return router_->Add(this, {std::move(method)}, pattern, std::move(handler), false);
}

RouteGroup& RouteGroup::MapGroup(std::string_view prefix) {
  if (router_->built_) throw std::logic_error("route table is already built");
  // The group lives behind a unique_ptr, so the reference returned here and the parent pointers of
  // nested groups stay valid as more groups are added.
  router_->groups_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(router_, this, RoutePattern::Combine(prefix_, prefix))));
  return *router_->groups_.back();
}

// Stores the convention without running it. Build applies it, so routes mapped on the group before
// this call receive it as well.
RouteGroup& RouteGroup::Add(Convention convention) {
  conventions_.push_back(std::move(convention));
  return *this;
}

// The policy is assigned, not accumulated: since outer groups run first, a nested group's policy
// replaces its parent's.
RouteGroup& RouteGroup::RequireAuthorization(std::string policy) {
  return Add([policy = std::move(policy)](Endpoint& e) { e.authorizationPolicy = policy; });
}

RouteGroup& RouteGroup::AllowAnonymous() {
  return Add([](Endpoint& e) { e.allowAnonymous = true; });
}

// Tags are appended, so a route in a group tagged "b" inside one tagged "a" ends up with "a", "b".
RouteGroup& RouteGroup::WithTags(std::vector<std::string> tags) {
  return Add([tags = std::move(tags)](Endpoint& e) {
    e.tags.insert(e.tags.end(), tags.begin(), tags.end());
  });
}

// The root group has no parent, which ends the walk up the chain in Build.
Router::Router() : root_(new RouteGroup(this, nullptr, "")) {}

// The empty method list is what makes the route accept every verb in Match.
EndpointBuilder Router::MapFallback(std::string_view pattern, Handler handler) {
  return Add(root_.get(), {}, pattern, std::move(handler), true);
}

EndpointBuilder Router::Add(RouteGroup* group, std::vector<std::string> methods,
                            std::string_view pattern, Handler handler, bool fallback) {
  if (built_) throw std::logic_error("route table is already built");
  if (!handler) throw std::invalid_argument("route handler is empty");
  // A deque keeps element addresses stable on emplace_back. The returned builder points into this
  // entry, and Build later stores pointers to its endpoint.
  Entry& entry = entries_.emplace_back();
  entry.group = group;
  const std::string full = RoutePattern::Combine(group->prefix_, pattern);
  entry.endpoint.pattern = RoutePattern::Parse(full);
  entry.endpoint.methods = std::move(methods);
  entry.endpoint.handler = std::move(handler);
  entry.endpoint.isFallback = fallback;
  // With the full pattern "/api/users", a GET route is named "GET /api/users"; a route without
  // methods starts with "*".
  entry.endpoint.displayName =
      (entry.endpoint.methods.empty() ? std::string("*") : entry.endpoint.methods.front()) + " " +
      full;
  return EndpointBuilder(&entry.own);
}

void Router::Build() {
  // A second run would apply each convention again, for example doubling the tags.
  if (built_) return;
  for (auto& entry : entries_) {
    std::vector<const RouteGroup*> chain;
    // The walk goes from the innermost group to the root, so it is reversed below to let inner
    // groups, and last the route itself, override outer settings.
    for (const RouteGroup* g = entry.group; g != nullptr; g = g->parent_) chain.push_back(g);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const auto& c : (*it)->conventions_) c(entry.endpoint);
    }
    for (const auto& c : entry.own) c(entry.endpoint);
    ordered_.push_back(&entry.endpoint);
  }
  built_ = true;
}

RouteMatch Router::Match(std::string_view method, std::string_view rawPath,
                         std::optional<std::string_view> contentType) const {
  RouteMatch result;
  std::vector<std::string> segments;
  // An unbuilt table or a path that cannot be split gives the default result, NotFound.
  if (!built_ || !SplitPath(rawPath, segments)) return result;

  struct Candidate {
    const Endpoint* endpoint;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::vector<Candidate> byVerb;
  std::vector<std::pair<std::string, std::string>> values;
  bool pathMatched = false;
  for (const Endpoint* e : ordered_) {
    if (!e->pattern.Match(segments, values)) continue;
    const bool anyMethod = e->methods.empty();
    // Verbs are compared exactly, including case.
    const bool verbOk = anyMethod || std::any_of(e->methods.begin(), e->methods.end(),
                                                 [&](const std::string& m) { return m == method; });
    if (verbOk) {
      byVerb.push_back({e, values});
    } else if (!e->isFallback) {
      pathMatched = true;
      // Collects the verbs of routes that match the path but not the method, without duplicates.
      // The list is kept only if no candidate accepts the verb.
      for (const auto& m : e->methods) {
        if (std::find(result.allow.begin(), result.allow.end(), m) == result.allow.end())
          result.allow.push_back(m);
      }
    }
  }
  if (byVerb.empty()) {
    result.outcome =
        pathMatched ? RouteMatch::Outcome::MethodNotAllowed : RouteMatch::Outcome::NotFound;
    if (!pathMatched) result.allow.clear();
    return result;
  }
  result.allow.clear();

  const auto hasBody = [](const Candidate& c) { return c.endpoint->body.has_value(); };
  std::vector<Candidate> kept;
  // A content type that is not JSON rules out endpoints that declare a body. If that leaves none,
  // the answer is UnsupportedMediaType.
  if (contentType) {
    const bool json = IsJsonMediaType(*contentType);
    for (auto& c : byVerb) {
      if (!hasBody(c) || json) kept.push_back(std::move(c));
    }
    if (kept.empty()) {
      result.outcome = RouteMatch::Outcome::UnsupportedMediaType;
      return result;
    }
  } else {
    // Without a content type, endpoints that take no body are preferred; those with one stay only
    // if there is no other choice.
    const bool anyWithout =
        std::any_of(byVerb.begin(), byVerb.end(), [&](const Candidate& c) { return !hasBody(c); });
    for (auto& c : byVerb) {
      if (!anyWithout || !hasBody(c)) kept.push_back(std::move(c));
    }
  }

  // Most specific wins; a fallback only when nothing else is left; ties go to the first mapped.
  const Candidate* best = nullptr;
  // Vectors compare lexicographically, so {1, 2} beats {1, 3}. The strict comparison below keeps
  // the earlier route on a tie.
  std::vector<int> bestPrecedence;
  for (const auto& c : kept) {
    if (best == nullptr) {
      best = &c;
      bestPrecedence = c.endpoint->pattern.Precedence();
      continue;
    }
    if (best->endpoint->isFallback != c.endpoint->isFallback) {
      if (best->endpoint->isFallback) {
        best = &c;
        bestPrecedence = c.endpoint->pattern.Precedence();
      }
      continue;
    }
    auto p = c.endpoint->pattern.Precedence();
    if (p < bestPrecedence) {
      best = &c;
      bestPrecedence = std::move(p);
    }
  }
  result.outcome = RouteMatch::Outcome::Matched;
  result.endpoint = best->endpoint;
  result.values = best->values;
  return result;
}

}  // namespace platform::http
