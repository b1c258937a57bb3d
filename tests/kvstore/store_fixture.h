#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>

#include "kvstore/store.h"
#include "support/await.h"
#include "support/temp_dir.h"

namespace parvolane::test {

// A store named "s" in a fresh folder, with helpers to read and replace its files' bytes.
class StoreTest : public TempDirTest {
protected:
    using Store = kvstore::Store;
    using Value = kvstore::Value;

    std::unique_ptr<Store> open(kvstore::OpenOptions options = {}) {
        return Store::open(path(), QStringLiteral("s"), std::move(options));
    }
    QString dataFile() const { return path(QStringLiteral("s.kvs")); }
    QString copyFile() const { return path(QStringLiteral("s.kvsc")); }

    static QByteArray readBytes(const QString& file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return f.readAll();
    }
    static void writeBytes(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // The files that repairs left beside the data file.
    QStringList damagedCopies() const {
        return QDir(path()).entryList({QStringLiteral("s.kvs.damaged-*")}, QDir::Files, QDir::Name);
    }
    void removeDamagedCopies() const {
        for (const QString& name : damagedCopies())
            QFile::remove(path(name));
    }

    static void put(Store& box, const std::string& key, Value value) {
        await(box.put(key, std::move(value)));
    }
    static void remove(Store& box, const std::string& key) { await(box.remove(key)); }

    // Keys and readable values in file order, for whole-content comparisons.
    static std::vector<std::pair<std::string, std::string>> contents(const Store& box) {
        std::vector<std::pair<std::string, std::string>> out;
        const auto keys = box.keys();
        const auto values = box.values();
        for (std::size_t i = 0; i < keys.size(); ++i)
            out.emplace_back(keys[i], show(values[i]));
        return out;
    }
    static std::string show(const Value& v) {
        switch (v.type()) {
        case kvstore::ValueType::none:
            return "none";
        case kvstore::ValueType::integer:
            return "int:" + std::to_string(v.asInteger());
        case kvstore::ValueType::number:
            return "num:" + std::to_string(v.asNumber());
        case kvstore::ValueType::flag:
            return v.asFlag() ? "flag:true" : "flag:false";
        case kvstore::ValueType::text:
            return "text:" + std::string(v.asText());
        }
        return "?";
    }
};

} // namespace parvolane::test
