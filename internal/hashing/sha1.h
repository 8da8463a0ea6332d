// SHA-1, only where another system names content by it (the Hub's git blob
// ids of small repository files); never for anything this service secures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halyx::hashing {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::string_view data);
  // 40 lowercase hexadecimal characters; the object is then spent.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halyx::hashing
