#include <clocale>

#include <gmock/gmock.h>

// The core's test programs run without Qt, so that they build and run on every system.
int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
