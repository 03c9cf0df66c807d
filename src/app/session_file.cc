/*
 * Stores the sign-in as one small JSON object in the data directory. Reading, writing and removing
 * all take the path from getSessionPath, so they act on the same file.
 */
#include "app/session_file.h"

#include "app/data_dir.h"
#include "base/file.h"
#include "base/json.h"

namespace korvel::app {

std::filesystem::path getSessionPath(const std::filesystem::path& data_dir) {
  return data_dir / "session.json";
}

Result<Session> ReadSession(const std::filesystem::path& data_dir) {
  auto content = ReadFile(getSessionPath(data_dir));
  if (!content.ok()) return content.error();
  auto parsed = JsonParse(*content);
  if (!parsed.ok()) return parsed.error();
  Session session;
  JsonObjectReader reader(*parsed, "Session");
  reader.String("token", session.Token);
  reader.String("email", session.Email);
  // Tested after both fields: a field of the wrong type fails the read, and no half-filled session
  // is returned.
  if (reader.error()) return reader.error();
  return session;
}

Error WriteSession(const std::filesystem::path& data_dir, const Session& session) {
  // The keys must match those ReadSession asks for.
  Json json = Json::object();
  json["token"] = session.Token;
  json["email"] = session.Email;
  return WritePrivateFile(getSessionPath(data_dir), JsonMarshal(json));
}

Error RemoveSession(const std::filesystem::path& data_dir) {
  return RemoveFile(getSessionPath(data_dir));
}

}  // namespace korvel::app
