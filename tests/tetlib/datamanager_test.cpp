// The validation engine's singletons as start-up and shut-down drive them.
#include "common/temp_folder.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/Exception.h"

#include <gtest/gtest.h>

namespace {

TEST(DataManager, CreateNeedsTheSchemaFolder) {
    testutil::TempFolder tmp;
    ZUDLib::DataManager::Destroy();
    EXPECT_FALSE(ZUDLib::DataManager::Create((tmp.Path() + "/ZUDData/").c_str()));
    // A failed create leaves no data manager behind.
    try {
        ZUDLib::DataManager::Instance();
        ADD_FAILURE() << "Instance without a data manager must throw";
    } catch (const Vok::Exception &e) {
        EXPECT_STREQ(e.Reason(), "DataManager::Instance> datamanger not initialised");
    }

    ASSERT_TRUE(ZUDLib::DataManager::Create((tmp.Path() + "/").c_str()));
    EXPECT_FALSE(ZUDLib::DataManager::Create((tmp.Path() + "/").c_str())); // one per process
    ZUDLib::DataManager *dm = ZUDLib::DataManager::Instance();
    EXPECT_STREQ(static_cast<const char *>(dm->GetSchemaFolder()), (tmp.Path() + "/").c_str());
    EXPECT_FLOAT_EQ(dm->GetBuildNumber(), 3.1f);

    EngineObjects engine;
    engine.reserved1 = 7;
    EXPECT_TRUE(dm->InitRenderContext(engine));
    EXPECT_EQ(dm->GetRenderContext().reserved1, 7u);

    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    EXPECT_TRUE(ZUDLib::DataManager::BumpVertexTypesRegistered());
    ZUDLib::DataManager::UnregisterMorvexBumpVertexTypes();
    EXPECT_FALSE(ZUDLib::DataManager::BumpVertexTypesRegistered());

    ZUDLib::DataManager::Destroy();
    ZUDLib::DataManager::Destroy(); // nothing left: no effect
    EXPECT_THROW(ZUDLib::DataManager::Instance(), Vok::Exception);
}

TEST(ErrorHandler, OneAtATime) {
    ZUDLib::ErrorHandler::Destroy();
    EXPECT_EQ(ZUDLib::ErrorHandler::Instance(), nullptr);
    EXPECT_TRUE(ZUDLib::ErrorHandler::Create());
    EXPECT_FALSE(ZUDLib::ErrorHandler::Create());
    EXPECT_NE(ZUDLib::ErrorHandler::Instance(), nullptr);
    ZUDLib::ErrorHandler::Destroy();
    EXPECT_EQ(ZUDLib::ErrorHandler::Instance(), nullptr);
}

} // namespace
