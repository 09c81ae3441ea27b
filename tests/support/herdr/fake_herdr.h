// A fake Herdr for unit tests: a runner that answers from canned replies,
// keyed like the commands of the client, records every argument list, and
// keeps a clock of its own that moves only when a reply takes time or a test
// moves it, so that deadlines are tested without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "herdr/client.h"

namespace testkit {

// An agent record as Herdr prints it, with the fields tests vary.
struct FakeAgent {
  std::string pane = "w1:p2";
  std::string terminal = "t2";
  std::string kind = "claude";
  std::string name = "writer";
  std::string agent_name;
  std::string state = "idle";
  std::string cwd = "/src/api";
  std::string session_kind = "claude";
  std::string session_source = "hook";
  std::string session_value = "s-2";
  std::string extra;  // more members, e.g. ",\"launch_pending\":true"

  std::string JSON() const {
    auto q = [](const std::string& s) {
      std::string out = "\"";
      for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    };
    return "{\"agent\":" + q(kind) + ",\"name\":" + q(name) + ",\"agent_name\":" + q(agent_name) +
           ",\"agent_status\":" + q(state) + ",\"cwd\":" + q(cwd) + ",\"pane_id\":" + q(pane) +
           ",\"terminal_id\":" + q(terminal) + ",\"agent_session\":{\"kind\":" + q(session_kind) +
           ",\"source\":" + q(session_source) + ",\"value\":" + q(session_value) + "}" + extra + "}";
  }
};

inline std::string StatusJSON(const std::string& session, int protocol = 3) {
  const std::string p = std::to_string(protocol);
  return "{\"client\":{\"session\":\"" + session + "\",\"protocol\":" + p +
         "},\"server\":{\"running\":true,\"compatible\":true,\"endpoint_compatible\":true,"
         "\"session\":\"" + session + "\",\"protocol\":" + p + "}}";
}

inline std::string AgentListJSON(const std::vector<FakeAgent>& agents) {
  std::string out = "{\"result\":{\"type\":\"agent_list\",\"agents\":[";
  for (size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) out += ',';
    out += agents[i].JSON();
  }
  return out + "]}}";
}

inline std::string AgentInfoJSON(const FakeAgent& a) {
  return "{\"result\":{\"type\":\"agent_info\",\"agent\":" + a.JSON() + "}}";
}

inline std::string PaneCurrentJSON(const std::string& pane, const std::string& terminal) {
  return "{\"result\":{\"type\":\"pane_current\",\"pane\":{\"pane_id\":\"" + pane +
         "\",\"terminal_id\":\"" + terminal + "\"}}}";
}

inline std::string ProcessInfoJSON(const std::string& pane, const std::string& processes) {
  return "{\"result\":{\"type\":\"pane_process_info\",\"process_info\":{\"pane_id\":\"" + pane +
         "\",\"foreground_processes\":" + processes + "}}}";
}

inline std::string PromptedJSON(const FakeAgent& a) {
  return "{\"result\":{\"type\":\"agent_prompted\",\"agent\":" + a.JSON() + "}}";
}

inline herdr::RunResult Ok(const std::string& out) { return herdr::RunResult{out, std::nullopt}; }
inline herdr::RunResult Failed(const std::string& out = "") {
  return herdr::RunResult{out, base::Error("command failed")};
}

class FakeHerdr {
 public:
  explicit FakeHerdr(std::string session = "main") : session_(std::move(session)) {}

  // The key of a command: its words, except that "agent prompt P M" is keyed
  // without the message.
  static std::string Key(const std::vector<std::string>& words) {
    size_t n = words.size();
    if (n >= 2 && words[0] == "agent" && words[1] == "prompt") n = std::min<size_t>(n, 3);
    std::string key;
    for (size_t i = 0; i < n; ++i) key += (i ? " " : "") + words[i];
    return key;
  }

  // Replies for the first, second, ... run of `key`; the last repeats.
  void On(const std::string& key, std::vector<herdr::RunResult> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[key] = std::move(replies);
  }
  void Ok(const std::string& key, const std::string& out) { On(key, {testkit::Ok(out)}); }
  // Every run of `key` takes `delay` of the fake clock's time to answer.
  void Delay(const std::string& key, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    delays_[key] = delay;
  }

  // Runs `during` while a run of `key` is under way (after it is recorded,
  // before it answers), as something that happens meanwhile would.
  void During(const std::string& key, std::function<void()> during) {
    std::lock_guard<std::mutex> lock(mu_);
    during_[key] = std::move(during);
  }

  // Like the real runner, a run whose stop was requested before it starts
  // runs nothing, and one whose stop is requested by the time it answers
  // fails as a killed run does.
  herdr::Runner Runner() {
    return [this](herdr::Deadline, const std::vector<std::string>& args, std::stop_token stop) {
      herdr::RunResult reply = Failed();
      if (stop.stop_requested()) return reply;
      std::function<void()> during;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (args.size() < 2 || args[0] != "--session" || args[1] != session_) return reply;
        std::vector<std::string> words(args.begin() + 2, args.end());
        calls_.push_back(words);
        std::string key = Key(words);
        if (auto d = delays_.find(key); d != delays_.end()) now_ += d->second;
        auto it = replies_.find(key);
        if (it != replies_.end() && !it->second.empty()) {
          reply = it->second[std::min(seen_[key]++, it->second.size() - 1)];
        }
        if (auto d = during_.find(key); d != during_.end()) during = d->second;
      }
      if (during) during();
      if (stop.stop_requested()) return Failed();
      return reply;
    };
  }

  // The fake's clock, to hand to the client under test.
  base::Clock Clock() {
    return [this] { return Now(); };
  }
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // Moves the clock on, as time spent outside Herdr would (naming a project).
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += Key(c) == key;
    return n;
  }

 private:
  std::string session_;
  std::mutex mu_;
  std::map<std::string, std::vector<herdr::RunResult>> replies_;
  std::map<std::string, size_t> seen_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::function<void()>> during_;
  std::vector<std::vector<std::string>> calls_;
  // Any start will do: deadlines are only ever compared with it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace testkit
