// placeholder
namespace zorvel_platform_placeholder {}
