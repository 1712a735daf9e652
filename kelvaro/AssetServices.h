#pragma once
// Hands the asset database the operations it uses from the layers above
// it: packing, checking and extracting asset folders, texture conversion,
// the dependency collector, the validation engine, and the web lookups
// behind description and thumbnail requests.
void RegisterAssetServices();
void UnregisterAssetServices();
