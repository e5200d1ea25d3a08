// Placeholder translation unit for a module folder that has no sources yet.
namespace ferrodisk_empty_module {}
