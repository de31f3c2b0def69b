// The device and boot records live in this module.
namespace tarnvale::model {}
