#pragma once

#include <QProcess>
#include <QStringList>

#include "session_bus.h"
#include "support/temp_dir.h"

namespace parvolane::test {

// The real program on a private session bus, with a scratch home holding a library of click tracks and
// a private sound server that plays into a null sink, so that it runs where no sound card is.
class ProgramOnBus : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    QString home() const { return path(QStringLiteral("home")); }
    // Writes `count` click tracks of 40 s at 120 BPM, titled "Cadence A", "Cadence B"..., with their beat
    // grids, into the stores of the scratch home.
    void makeLibrary(int count);
    void startProgram();
    QProcessEnvironment environment() const;

    QProcess m_program;
};

} // namespace parvolane::test
