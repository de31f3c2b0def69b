// The device store lives in this module.
namespace tarnvale::service {}
