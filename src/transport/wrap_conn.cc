/*
 * Moves bulk data straight to and from the substituted reader and writer, and keeps repeated
 * wrapping one level deep.
 */
#include "transport/wrap_conn.h"

namespace korvel::transport {

duplexConnAdaptor::duplexConnAdaptor(StreamConnPtr conn, std::shared_ptr<Reader> r,
                                     std::shared_ptr<Writer> w)
    : conn_(std::move(conn)), r_(std::move(r)), w_(std::move(w)) {}

// Copies from r_ and not from *this, where Copy would find this same WriteTo and recurse.
IoResult duplexConnAdaptor::WriteTo(Writer& dst) { return Copy(dst, *r_); }

IoResult duplexConnAdaptor::ReadFrom(Reader& src) {
  if (auto* rf = dynamic_cast<korvel::ReaderFrom*>(w_.get())) return rf->ReadFrom(src);
  return Copy(*w_, src);
}

StreamConnPtr WrapConn(StreamConnPtr conn, std::shared_ptr<Reader> reader,
                       std::shared_ptr<Writer> writer) {
  if (auto* inner = dynamic_cast<duplexConnAdaptor*>(conn.get())) conn = inner->Wrapped();
  return std::make_shared<duplexConnAdaptor>(std::move(conn), std::move(reader), std::move(writer));
}

}  // namespace korvel::transport
