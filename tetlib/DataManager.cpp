#include "tetlib/DataManager.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"

namespace ZUDLib {

namespace {
DataManager *g_instance = nullptr;
bool g_bumpTypesRegistered = false;
} // namespace

bool DataManager::Create(const char *schemaFolder) {
    if (g_instance) return false;
    g_instance = new DataManager();
    g_instance->schemaFolder_ = Vok::PString(schemaFolder);
    if (!g_instance->Load()) {
        Destroy();
        return false;
    }
    return true;
}

DataManager *DataManager::Instance() {
    if (!g_instance) throw Vok::Exception(__FILE__, __LINE__, "DataManager::Instance> datamanger not initialised");
    return g_instance;
}

void DataManager::Destroy() {
    delete g_instance;
    g_instance = nullptr;
}

DataManager::~DataManager() = default;

bool DataManager::Load() {
    const char *folder = schemaFolder_;
    return folder && *folder && Vok::File::Exists(folder).Succeeded();
}

bool DataManager::InitRenderContext(const EngineObjects &engine) {
    context_ = engine;
    return true;
}

void DataManager::RegisterMorvexBumpVertexType() {
    g_bumpTypesRegistered = true;
}

void DataManager::UnregisterMorvexBumpVertexTypes() {
    g_bumpTypesRegistered = false;
}

bool DataManager::BumpVertexTypesRegistered() {
    return g_bumpTypesRegistered;
}

} // namespace ZUDLib
