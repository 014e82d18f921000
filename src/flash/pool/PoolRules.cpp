// The rules of the pool's steps and their refusals, said once for every
// backend. Built into the program and into its PostgreSQL module alike:
// no backend is named here.
#include "pool/SerialPool.h"

#include <iterator>

namespace flash {

const char kStateFree[] = "free";
const char kStateReserved[] = "reserved";
const char kStateRetired[] = "retired";
const char kStateAssigned[] = "assigned";
const char kStateFailed[] = "failed";
const char* const kPoolStates[5] = {kStateFree, kStateReserved, kStateRetired, kStateAssigned, kStateFailed};

namespace {

using C = ColumnChange;

// What each step does to a row. A number that may be on a board (reserved
// after set-info, retired, failed) never goes back to free but by a person.
const StepRule kRules[] = {
    {PoolStep::GiveBack, "give back", {kStateReserved}, kStateFree, C::Clear, C::Clear, C::Clear, C::Keep, C::Keep},
    {PoolStep::Assign, "mark assigned", {kStateReserved}, kStateAssigned, C::Keep, C::Keep, C::Set, C::Set, C::Set},
    {PoolStep::Fail, "mark failed", {kStateReserved}, kStateFailed, C::Keep, C::Keep, C::Set, C::Keep, C::Keep},
    // The reservation's host, place and time stay: they say where to look.
    {PoolStep::Retire, "retire", {kStateReserved}, kStateRetired, C::Keep, C::Keep, C::Keep, C::Keep, C::Keep},
    {PoolStep::Free,
     "free",
     {kStateReserved, kStateRetired, kStateFailed},
     kStateFree,
     C::Clear,
     C::Clear,
     C::Clear,
     C::Clear,
     C::Clear},
    {PoolStep::Settle,
     "settle",
     {kStateReserved, kStateRetired},
     kStateAssigned,
     C::Set,
     C::Set,
     C::Set,
     C::Set,
     C::Set},
};

// The parameter of each column, as StepSql numbers them.
enum Parameter { kSerial = 1, kSerialBefore, kSha256, kHost, kPort, kTime };

std::string Listed(const std::vector<const char*>& states, const char* last) {
  std::string text;
  for (size_t i = 0; i < states.size(); ++i)
    text += (i == 0 ? "" : i + 1 == states.size() ? std::string(" ") + last + " " : ", ") + std::string(states[i]);
  return text;
}

}  // namespace

void PoolStanding::Count(const std::string& state, uint32_t count) {
  uint32_t* counts[] = {&free, &reserved, &retired, &assigned, &failed};
  for (size_t i = 0; i < std::size(kPoolStates); ++i)
    if (state == kPoolStates[i]) *counts[i] += count;
}

const StepRule& RuleOf(PoolStep step) {
  for (const StepRule& rule : kRules)
    if (rule.step == step) return rule;
  return kRules[0];
}

std::string StepSql(PoolStep step, std::string (*parameter)(int)) {
  const StepRule& rule = RuleOf(step);
  std::string sql = std::string("UPDATE mirel_serials SET state = '") + rule.to + "'";
  const std::pair<const char*, ColumnChange> columns[] = {
      {"serial_before", rule.serialBefore},
      {"image_sha256", rule.sha256},
      {"host", rule.host},
      {"port", rule.port},
      {"\"time\"", rule.time},
  };
  const int parameters[] = {kSerialBefore, kSha256, kHost, kPort, kTime};
  for (size_t i = 0; i < std::size(columns); ++i) {
    if (columns[i].second == C::Clear) sql += std::string(", ") + columns[i].first + " = NULL";
    if (columns[i].second == C::Set) sql += std::string(", ") + columns[i].first + " = " + parameter(parameters[i]);
  }
  sql += " WHERE serial = " + parameter(kSerial) + " AND state IN (";
  for (size_t i = 0; i < rule.from.size(); ++i) sql += std::string(i == 0 ? "'" : ", '") + rule.from[i] + "'";
  return sql + ")";
}

std::vector<std::string> StepValues(uint16_t serial, const BoardMarks& marks) {
  return {std::to_string(serial), std::to_string(marks.serialBefore), marks.sha256, marks.host, marks.port, marks.time};
}

void SerialPool::GiveBack(uint16_t serial) {
  Expect(PoolStep::GiveBack, serial, {});
}

void SerialPool::MarkAssigned(uint16_t serial, uint16_t serialBefore, const std::string& sha256,
                              const std::string& time) {
  BoardMarks marks;
  marks.serialBefore = serialBefore;
  marks.sha256 = sha256;
  marks.time = time;
  Expect(PoolStep::Assign, serial, marks);
}

void SerialPool::MarkFailed(uint16_t serial, const std::string& time) {
  BoardMarks marks;
  marks.time = time;
  Expect(PoolStep::Fail, serial, marks);
}

void SerialPool::Settle(uint16_t serial, const BoardMarks& marks) {
  Expect(PoolStep::Settle, serial, marks);
}

void SerialPool::Free(uint16_t serial) {
  Expect(PoolStep::Free, serial, {});
}

void SerialPool::Retire(uint16_t serial) {
  Expect(PoolStep::Retire, serial, {});
}

bool SerialPool::IsFree(uint16_t serial) {
  const std::optional<PoolNumber> number = Lookup(serial);
  return number && number->state == kStateFree;
}

// The refusal of a step, said once for every backend: a person's step
// (free, retire) is Refused with the plain reason; a run's step found the
// number changed under it (a person freed it meanwhile), which is Failed.
void SerialPool::Expect(PoolStep step, uint16_t serial, const BoardMarks& marks) {
  if (Apply(step, serial, marks)) return;
  const StepRule& rule = RuleOf(step);
  const bool persons = step == PoolStep::Free || step == PoolStep::Retire;
  const PoolError::Kind kind = persons ? PoolError::Refused : PoolError::Failed;
  const std::optional<PoolNumber> number = Lookup(serial);
  const std::string n = std::to_string(serial);
  if (!number) throw PoolError(kind, n + " is not a number of " + Name());
  throw PoolError(kind, "cannot " + std::string(rule.verb) + " " + n + ": it is " + number->state + " in " + Name() +
                            " (" + rule.verb + " takes a " + Listed(rule.from, "or") + " number)");
}

}  // namespace flash
