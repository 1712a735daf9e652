#pragma once
// The validation engine's store: the schema folder "ZUDData" and what is
// read from it, the asset under check and the render context in which the
// asset's meshes are loaded for checking. One instance per process, made
// by the program's start-up.
//
// This build keeps the schema folder and the render context only; the
// schemas, the message table and the templates are not read yet.
#include "kelvaro/support/EngineObjects.h"
#include "vokbase/PString.h"

namespace ZUDLib {

class DataManager {
public:
    // Makes the data manager, stores the schema folder (ending in a
    // separator) and loads it; false when the folder does not exist (the
    // manager is then destroyed again).
    static bool Create(const char *schemaFolder);
    // The data manager; throws the engine exception "DataManager::Instance>
    // datamanger not initialised" when there is none.
    static DataManager *Instance();
    // Deletes it; nothing when none exists.
    static void Destroy();

    virtual ~DataManager();

    // Keeps the engine objects in which meshes are loaded for checks.
    virtual bool InitRenderContext(const EngineObjects &engine);

    // The bump-mapping vertex types of the product's materials, registered
    // with the render engine once at start-up and removed at shut-down.
    static void RegisterMorvexBumpVertexType();
    static void UnregisterMorvexBumpVertexTypes();
    static bool BumpVertexTypesRegistered();

    const Vok::PString &GetSchemaFolder() const { return schemaFolder_; }
    const EngineObjects &GetRenderContext() const { return context_; }
    float GetBuildNumber() const { return buildNumber_; }

private:
    DataManager() = default;
    bool Load();

    Vok::PString schemaFolder_;
    EngineObjects context_;
    float buildNumber_ = 3.1f;
};

} // namespace ZUDLib
