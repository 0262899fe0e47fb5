#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The core runs child processes through Qt, which wants an application
// object. The user's configuration folder is one of the tests' own, for
// them and for the programs they start.
int main(int argc, char** argv)
{
    QTemporaryDir config_home;
    qputenv("XDG_CONFIG_HOME", config_home.path().toUtf8());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
