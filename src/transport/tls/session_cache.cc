/*
 * Keeps TLS sessions in a recency list plus an index of list iterators, both guarded by mu_.
 * Splicing moves a node to the front without invalidating its iterator.
 */
#include "transport/tls/session_cache.h"

namespace korvel::tls {

SslSessionPtr ClientSessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  SSL_SESSION* session = it->second->session.get();
  // The list and the returned handle each free one reference, so an evicted session stays alive
  // for its holder.
  SSL_SESSION_up_ref(session);
  return SslSessionPtr(session);
}

void ClientSessionCache::Put(const std::string& key, SslSessionPtr session) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->session = std::move(session);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.push_front(Entry{key, std::move(session)});
  index_[key] = entries_.begin();
  if (entries_.size() > capacity_) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

}  // namespace korvel::tls
