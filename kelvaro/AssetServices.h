#pragma once
// Hands the asset database the operations it uses from the layers above
// it: packing, checking and extracting asset folders, texture conversion,
// the dependency collector and the validation engine.
void RegisterAssetServices();
void UnregisterAssetServices();
