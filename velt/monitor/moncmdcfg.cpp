// The settings commands: read, change and reset the store's keys from the monitor. Secret keys
// are never shown, and only the highest level may change them.
#include <string>
#include <vector>

#include "monitor/moncmd.h"
#include "vireo/core/config.h"
#include "vireo/net/monitor.h"
#include "vireo/core/sem.h"

namespace {

// Size of the local buffers that GetAsText fills, in FileValue and in the copy ConfigDefault takes
// before a reset. ShowSection reads into a std::string instead.
constexpr int kTextSize = 256;

void NotFound(CMonitor& m, const char* section, const char* key) {
    m.Printf("Parametro %s non trovato nella sezione %s\n", key, section);
}

bool IsSecret(const CConfigFile::KeyInfo& k) {
    return CConfigFile::KeyAccess(k) == CConfigFile::Access::kSecret;
}

// False (with the reason) when this session may not change the key: secret and privileged
// keys are the highest level's.
bool MayChange(CMonitor& m, const CConfigFile::KeyInfo& k) {
    // The level is asked only for keys that are not open. A session at level 5 may therefore
    // change an open key, but gets the refusal below for a secret or privileged one, since 5 is
    // under 99.
    if (CConfigFile::KeyAccess(k) == CConfigFile::Access::kOpen || m.GetLevel() >= kSecretLevel)
        return true;
    m.Printf("Parametro %s:%s riservato al livello %d\n", k.section.c_str(), k.key.c_str(),
             kSecretLevel);
    return false;
}

// Gives the text that "show config" prints and that "set config" shows as the old value. The
// secret test comes before the read, so a secret value is never even copied into the buffer.
std::string FileValue(CConfigFile& config, const CConfigFile::KeyInfo& k) {
    if (IsSecret(k)) return kMaskedValue;
    char value[kTextSize];
    config.GetAsText(k.section.c_str(), k.key.c_str(), value, sizeof value);
    return value;
}

void ShowConfig(CMonitor& m, CConfigFile& config) {
    // Tokens count from zero and include the command words: in "show config TELNET PORT", token 2
    // is TELNET and token 3 is PORT.
    const CConfigFile::KeyInfo* k = config.FindKey(m.Token(2), m.Token(3));
    if (k == nullptr) return NotFound(m, m.Token(2), m.Token(3));
    m.Printf("Config %s:%s ==> %s\n", m.Token(2), m.Token(3), FileValue(config, *k).c_str());
}

// The checks run from the key's existence to the session's right to the value itself, and each one
// reports its own refusal. Nothing is written until all three have passed.
void SetConfig(CMonitor& m, CConfigFile& config) {
    const char* section = m.Token(2);
    const char* key = m.Token(3);
    const char* value = m.Token(4);
    const CConfigFile::KeyInfo* k = config.FindKey(section, key);
    if (k == nullptr) return NotFound(m, section, key);
    if (!MayChange(m, *k)) return;
    if (!AcceptValue(m, config, section, key, value)) return;
    // Read before the write, because the messages below show the new value followed by the one it
    // replaces in brackets.
    const std::string old = FileValue(config, *k);
    int written;
    if (k->numeric) {
        int number = 0;
        CConfigFile::ParseDecimal(value, number); // AcceptValue took it as a number
        m.Printf("Config %s:%s ==> %d (%s)\n", section, key, number, old.c_str());
        written = config.SetInt(section, key, number);
    } else {
        m.Printf("Config %s:%s ==> %s (%s)\n", section, key, IsSecret(*k) ? kMaskedValue : value,
                 old.c_str());
        written = config.SetString(section, key, value);
    }
    // A result of 0 counts as a failure only for a non-empty value. For an empty one only
    // LastWriteFailed decides.
    if ((written == 0 && value[0] != 0) || config.LastWriteFailed())
        m.Print("Valore non memorizzato\n");
}

void ClearConfig(CMonitor& m, CConfigFile& config) {
    const char* section = m.Token(2);
    const char* key = m.Token(3);
    const CConfigFile::KeyInfo* k = config.FindKey(section, key);
    if (k == nullptr) return NotFound(m, section, key);
    if (!MayChange(m, *k)) return;
    // Clearing means writing "0" or an empty text, so that value must pass the same test as a
    // typed one. A number key with the range 1..10 refuses to be cleared and keeps its value,
    // because 0 is out of range.
    if (!AcceptValue(m, config, section, key, k->numeric ? "0" : "")) return;
    m.Printf("Azzerato config %s:%s\n", section, key);
    if (k->numeric)
        config.SetInt(section, key, 0);
    else
        config.SetString(section, key, "");
    if (config.LastWriteFailed()) m.Print("Valore non memorizzato\n");
}

// Below the secret level the secret and privileged keys keep their values: otherwise a reset
// would give the built-in passwords back to anyone allowed to reset.
void ConfigDefault(CMonitor& m, CConfigFile& config) {
    m.Print("Impostazione parametri di default\n");
    // Held from the copy to the last restored key, so that code taking the same lock cannot run
    // between the reset and the restore and find the built-in values there.
    CLock guard(config.GetLock());
    std::vector<std::pair<const CConfigFile::KeyInfo*, std::string>> kept;
    // At level 99 nothing is copied and the reset also covers the secret and privileged keys.
    // Below it, their present values go into kept and are written back after WriteDefaults.
    if (m.GetLevel() < kSecretLevel) {
        config.ForEachKey([&](const CConfigFile::KeyInfo& k) {
            if (CConfigFile::KeyAccess(k) == CConfigFile::Access::kOpen ||
                (k.flags & CConfigFile::kPreserve))
                return;
            char value[kTextSize];
            config.GetAsText(k.section.c_str(), k.key.c_str(), value, sizeof value);
            // Only the address of the key's entry is stored, not a copy. The entries must
            // therefore stay in place through WriteDefaults, as the restore loop still reads the
            // section, name and type from them.
            kept.emplace_back(&k, value);
        });
    }
    bool failed = config.WriteDefaults() != 0;
    // Naming CConfigFile:: in the calls bypasses virtual dispatch, so an override in a derived
    // store is not run on these values.
    for (const auto& [k, value] : kept) {
        // The kept value is already in its stored form: written past any encoding.
        if (k->numeric)
            config.CConfigFile::SetInt(k->section.c_str(), k->key.c_str(),
                                       TextToInt(value.c_str()));
        else
            config.CConfigFile::SetString(k->section.c_str(), k->key.c_str(), value.c_str());
        // Gathered after each key, so that one failed write is still reported when the following
        // ones succeed.
        failed = failed || config.LastWriteFailed();
    }
    if (failed) m.Print("Valori non memorizzati\n");
}

void ShowSections(CMonitor& m, CConfigFile& config) {
    m.SetPaging(true);
    m.Print("Sezioni di configurazione\n");
    // Collected first: the pager may wait for a key, never while holding the store's lock.
    std::vector<std::string> sections;
    config.ForEachKey([&](const CConfigFile::KeyInfo& k) {
        // Compares with the last name only, so it relies on the walk giving a section's keys one
        // after the other. Keys from A, A, B list A and B, while the order A, B, A would list A
        // twice.
        if (sections.empty() || sections.back() != k.section) sections.push_back(k.section);
    });
    // A non-zero result from Printf ends the listing early, here and in ShowSection.
    for (const auto& s : sections)
        if (m.Printf("\t%s\n", s.c_str()) != 0) return;
}

void ShowSection(CMonitor& m, CConfigFile& config) {
    const std::string section = m.Token(2);
    m.SetPaging(true);
    m.Printf("Sezione di configurazione %s\n", section.c_str());
    std::vector<const CConfigFile::KeyInfo*> keys;
    config.ForEachKey([&](const CConfigFile::KeyInfo& k) {
        // The section name matches in any case. An unknown section is not an error: no key is
        // collected and only the heading appears.
        if (EqualNoCase(k.section, section)) keys.push_back(&k);
    });
    // Values are read outside the registry walk: reading takes the store's lock again.
    for (const auto* k : keys) {
        std::string value;
        if (IsSecret(*k))
            value = kMaskedValue;
        else if (k->numeric)
            value = std::to_string(config.GetInt(k->section.c_str(), k->key.c_str()));
        else
            value = config.GetString(k->section.c_str(), k->key.c_str());
        // The name takes exactly 16 columns: shorter ones are padded on the right and longer ones
        // cut, so a name of 20 characters shows its first 16.
        if (m.Printf("\t%-16.16s = %s\n", k->key.c_str(), value.c_str()) != 0) return;
    }
}

} // namespace

bool AcceptValue(CMonitor& m, CConfigFile& config, const char* section, const char* key,
                 const char* value) {
    const CConfigFile::KeyInfo* k = config.FindKey(section, key);
    if (k == nullptr) {
        NotFound(m, section, key);
        return false;
    }
    // CheckValue only classifies the value and this function words the refusal, so callers just
    // return on false without a message of their own.
    const CConfigFile::ValueFault fault = CConfigFile::CheckValue(*k, value);
    if (fault == CConfigFile::ValueFault::kNone) return true;
    const char* shown = IsSecret(*k) ? kMaskedValue : value;
    m.Printf("Valore '%s' rifiutato per %s:%s: ", shown, k->section.c_str(), k->key.c_str());
    switch (fault) {
    case CConfigFile::ValueFault::kNotNumber:
        m.Print("non e' un numero\n");
        break;
    case CConfigFile::ValueFault::kOutOfRange:
        m.Printf("fuori dall'intervallo %d..%d\n", k->minValue, k->maxValue);
        break;
    // Takes every fault not named above, so a new ValueFault without its own case would be
    // reported as a bad file name.
    default:
        m.Print("nome di file fuori dalla cartella del terminale\n");
        break;
    }
    m.Print("Valore non memorizzato\n");
    return false;
}

void AddConfigCommands(CMonitor& monitor, CConfigFile& config) {
    struct Row {
        const char* pattern;
        int level;
        const char* help;
        void (*action)(CMonitor&, CConfigFile&);
    };
    // The level here only admits the command. For a secret or privileged key, MayChange still asks
    // for level 99 from a session that was let in at 5. Each $s takes one word, which the action
    // reads by its token position.
    static const Row kRows[] = {
        {"config default", 5, "Imposta tutti i parametri al default", ConfigDefault},
        // Clearing changes a key as much as setting it does: the same level.
        {"clear config $s $s", 5, "Cancella un valore di configurazione", ClearConfig},
        {"show config $s $s", 0, "Visualizza un valore di configurazione", ShowConfig},
        {"set config $s $s $s", 5, "Imposta un valore di configurazione", SetConfig},
        {"show sections", 0, "Visualizza sezioni di configurazione", ShowSections},
        {"show section $s", 0, "Visualizza valori sezione di configurazione", ShowSection},
    };
    CConfigFile* store = &config;
    for (const auto& r : kRows) {
        auto action = r.action;
        // The lambda copies the store's address and the function pointer, so it does not depend on
        // this function's locals. The store itself must outlive the monitor that keeps the
        // command.
        monitor.AddCommand(r.pattern, r.level, r.help,
                           [store, action](CMonitor& m) { action(m, *store); });
    }
}
