#include "CodeIndex.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "kovrel/formats/DumpOutput.h"

namespace kovrel::ui {

QString FromUtf8(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString EscapedText(std::string_view utf8) {
  const QString text = FromUtf8(utf8);
  QString out;
  out.reserve(text.size() + 2);
  out.append(QLatin1Char('"'));
  for (const QChar ch : text) {
    switch (ch.unicode()) {
      case u'\\': out.append(QLatin1String("\\\\")); break;
      case u'"': out.append(QLatin1String("\\\"")); break;
      case u'\n': out.append(QLatin1String("\\n")); break;
      case u'\r': out.append(QLatin1String("\\r")); break;
      case u'\t': out.append(QLatin1String("\\t")); break;
      default:
        // Controls and the characters that break a line would forge one.
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F || ch.unicode() == 0x85 ||
            ch.unicode() == 0x2028 || ch.unicode() == 0x2029) {
          out.append(ch.unicode() <= 0xFF
                         ? QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0')));
        } else {
          out.append(ch);
        }
    }
  }
  out.append(QLatin1Char('"'));
  return out;
}

QString CutInMiddle(const QString& text, qsizetype most) {
  if (text.size() <= most || most < 3) return text;
  const qsizetype head = (most - 1) / 2;
  const qsizetype tail = most - 1 - head;
  return text.left(head) + QChar(0x2026) + text.right(tail);
}

QString AddressText(std::uint32_t address) {
  return QString::fromStdString(formats::AddressText(address));
}

QString CallTargetName(const CallFacts& call) {
  switch (call.kind) {
    case CallKind::kImport: {
      std::string_view library = call.library;
      if (library.size() > 4) {
        std::string ending(library.substr(library.size() - 4));
        std::transform(ending.begin(), ending.end(), ending.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ending == ".dll") library.remove_suffix(4);
      }
      return FromUtf8(library) + QLatin1Char('!') + FromUtf8(call.function);
    }
    case CallKind::kDeclare:
      return FromUtf8(call.library) + QLatin1Char('!') + FromUtf8(call.function);
    case CallKind::kProcedure:
      return call.name ? FromUtf8(*call.name) : QStringLiteral("sub_") + AddressText(call.address);
  }
  return {};
}

QString ProcedureName(const ProcedureFacts& procedure) {
  if (procedure.name) return FromUtf8(*procedure.name);
  if (procedure.index) return QStringLiteral("proc_%1").arg(*procedure.index);
  return QStringLiteral("proc_") + AddressText(procedure.address);
}

CodeIndex::CodeIndex(const ProgramDescription& program, std::shared_ptr<const ProgramCode> code)
    : code_(std::move(code)) {
  for (formats::NamedProcedure& named : formats::NameProcedures(program, *code_)) {
    Procedure entry;
    entry.code = named.code;
    entry.name = FromUtf8(named.shortName);
    entry.title = FromUtf8(named.name);
    entry.named = std::move(named);
    procedures_.push_back(std::move(entry));
  }
  // Which module of the description holds each: they come module by module.
  std::size_t next = 0;
  for (std::size_t m = 0; m < code_->modules.size(); ++m) {
    for (std::size_t k = 0; k < code_->modules[m].code.size() && next < procedures_.size(); ++k)
      procedures_[next++].module = static_cast<std::int32_t>(m);
  }

  byAddress_.reserve(procedures_.size());
  for (std::size_t k = 0; k < procedures_.size(); ++k)
    byAddress_.emplace_back(procedures_[k].code->procedure.address, static_cast<std::int32_t>(k));
  // The first of procedures folded onto one body answers for its address.
  std::stable_sort(byAddress_.begin(), byAddress_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::unordered_map<std::string, std::size_t> literalAt;
  std::unordered_map<std::string, std::size_t> importAt;
  for (std::size_t k = 0; k < procedures_.size(); ++k) {
    const auto self = static_cast<std::int32_t>(k);
    const ProcedureCode& p = *procedures_[k].code;
    for (const StringFacts& s : p.strings) {
      auto [it, fresh] = literalAt.emplace(s.text, strings_.size());
      if (fresh) strings_.push_back({&s, {}, {}});
      Literal& literal = strings_[it->second];
      if (std::find(literal.addresses.begin(), literal.addresses.end(), s.address) ==
          literal.addresses.end())
        literal.addresses.push_back(s.address);
      if (literal.users.empty() || literal.users.back().procedure != self)
        literal.users.push_back({self, 0});
      ++literal.users.back().count;
    }
    for (const CallFacts& call : p.calls) {
      if (call.kind == CallKind::kProcedure) continue;
      const QString name = CallTargetName(call);
      auto [it, fresh] = importAt.emplace(name.toStdString(), imports_.size());
      if (fresh) imports_.push_back({name, &call, {}});
      Import& import = imports_[it->second];
      if (import.callers.empty() || import.callers.back().procedure != self)
        import.callers.push_back({self, 0});
      import.callers.back().count += static_cast<std::uint32_t>(call.at.size());
    }
  }
}

std::int32_t CodeIndex::At(std::uint32_t address) const {
  const auto it =
      std::lower_bound(byAddress_.begin(), byAddress_.end(), address,
                       [](const auto& entry, std::uint32_t a) { return entry.first < a; });
  return it != byAddress_.end() && it->first == address ? it->second : -1;
}

const PoolFacts* CodeIndex::PoolOf(std::int32_t procedure) const {
  if (procedure < 0 || static_cast<std::size_t>(procedure) >= procedures_.size()) return nullptr;
  const Procedure& p = procedures_[static_cast<std::size_t>(procedure)];
  if (!p.code->procedure.pcode || p.module < 0) return nullptr;
  const ModuleCode& module = code_->modules[static_cast<std::size_t>(p.module)];
  return module.pool ? &*module.pool : nullptr;
}

QString CodeIndex::CallName(const CallFacts& call) const {
  if (call.kind == CallKind::kProcedure && !call.name) {
    const std::int32_t callee = At(call.address);
    if (callee >= 0) return procedures_[static_cast<std::size_t>(callee)].name;
  }
  return CallTargetName(call);
}

}  // namespace kovrel::ui
