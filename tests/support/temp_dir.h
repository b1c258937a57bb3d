#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace parvolane::test {

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    QString path(const QString& name = {}) const { return name.isEmpty() ? m_dir.path() : m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

} // namespace parvolane::test
