#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Window tests drive real widgets on Qt's offscreen platform, with a
// configuration folder of their own: what a window remembers stays there.
int main(int argc, char** argv)
{
    QTemporaryDir config_home;
    qputenv("XDG_CONFIG_HOME", config_home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
