// A stand-in for a plug-in the order interface calls ("VyrDispatcher",
// "VyrRobotAdapter", "VyrSimRobot", "VyrProxy"): it offers the services a
// test declares, records every call with its arguments and answers as the
// test scripts it. Published under its name like the host publishes a
// plug-in, so the order interface reaches it through callService.
//
//   order_test::FakePlugin dispatcher("VyrDispatcher");
//   dispatcher.addService("setOrderList", 1, FakePlugin::Returns::Text);
//   dispatcher.addService("selectOrder", 1, FakePlugin::Returns::Text);
//   dispatcher.script("selectOrder", {"{\"id\":\"o1\"}"});
//   order_test::setUpLikeTheHost(dispatcher, "VyrDispatcher", lua.get());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/nplugin.h"

namespace order_test {

class FakePlugin : public qlm::NPluginInterface {
 public:
  enum class Returns { Nothing, Text, Number, Flag };
  struct Call {
    std::string service;
    std::vector<std::string> args;  // every argument as the text it arrived as
  };
  // What a call answers, read by the service's kind of result.
  struct Answer {
    std::string text;
    int32_t number = 0;
    bool flag = false;
  };
  using Script = std::function<Answer(const Call&)>;

  explicit FakePlugin(const std::string& name) {
    setName(name);
    setOriginalName(name);
  }

  // Declares a service (before set-up) with `arity` text arguments (0 to 4)
  // and its kind of result. An unscripted call answers the empty text, 0 or
  // false.
  void addService(const std::string& service, size_t arity, Returns returns) {
    if (arity > 4) throw std::invalid_argument("a fake service takes at most four arguments");
    endpoints_.push_back(std::make_unique<Endpoint>(this, service));
    declared_.push_back({service, arity, returns});
  }

  // Every later call of `service` answers `answer`, or what `script` returns
  // for it.
  void script(const std::string& service, Answer answer) {
    script(service, [answer](const Call&) { return answer; });
  }
  void script(const std::string& service, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[service] = std::move(script);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& service) const {
    std::vector<Call> out;
    for (Call& call : calls()) {
      if (call.service == service) out.push_back(std::move(call));
    }
    return out;
  }
  // Every call as "service(arg,arg)", in order.
  std::vector<std::string> callTexts() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) {
      std::string text = call.service + "(";
      for (size_t i = 0; i < call.args.size(); ++i) text += (i ? "," : "") + call.args[i];
      out.push_back(text + ")");
    }
    return out;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    for (size_t i = 0; i < declared_.size(); ++i) {
      switch (declared_[i].returns) {
        case Returns::Nothing: registerAs<void>(*endpoints_[i], declared_[i].arity); break;
        case Returns::Text: registerAs<std::string>(*endpoints_[i], declared_[i].arity); break;
        case Returns::Number: registerAs<int32_t>(*endpoints_[i], declared_[i].arity); break;
        case Returns::Flag: registerAs<bool>(*endpoints_[i], declared_[i].arity); break;
      }
    }
    setInitialized(true);
  }
  void run() override {}

 private:
  // One service: the object its calls are bound to.
  class Endpoint {
   public:
    Endpoint(FakePlugin* owner, std::string service) : owner_(owner), service_(std::move(service)) {}
    std::string name() const { return owner_->name(); }
    const std::string& service() const { return service_; }

    template <typename R, typename... A>
    R handle(A... args) {
      const Answer answer = owner_->record(Call{service_, {std::move(args)...}});
      if constexpr (std::is_same_v<R, std::string>) {
        return answer.text;
      } else if constexpr (std::is_same_v<R, int32_t>) {
        return answer.number;
      } else if constexpr (std::is_same_v<R, bool>) {
        return answer.flag;
      }
    }

   private:
    FakePlugin* owner_;
    std::string service_;
  };
  struct Declared {
    std::string service;
    size_t arity;
    Returns returns;
  };

  template <typename R>
  void registerAs(Endpoint& endpoint, size_t arity) {
    using S = std::string;
    switch (arity) {
      case 0: setServiceCallBack(endpoint.service(), &Endpoint::template handle<R>, &endpoint); break;
      case 1: setServiceCallBack(endpoint.service(), &Endpoint::template handle<R, S>, &endpoint); break;
      case 2: setServiceCallBack(endpoint.service(), &Endpoint::template handle<R, S, S>, &endpoint); break;
      case 3: setServiceCallBack(endpoint.service(), &Endpoint::template handle<R, S, S, S>, &endpoint); break;
      default: setServiceCallBack(endpoint.service(), &Endpoint::template handle<R, S, S, S, S>, &endpoint); break;
    }
  }

  Answer record(Call call) {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      auto it = scripts_.find(call.service);
      if (it == scripts_.end()) return Answer();
      script = it->second;
    }
    // The script runs without the fake's lock: it may look at calls().
    return script(call);
  }

  std::vector<std::unique_ptr<Endpoint>> endpoints_;  // set up before set-up, then read only
  std::vector<Declared> declared_;
  mutable std::mutex mutex_;  // guards calls_ and scripts_
  std::vector<Call> calls_;
  std::map<std::string, Script> scripts_;
};

}  // namespace order_test
