// placeholder
namespace zorvel_app_placeholder {}
