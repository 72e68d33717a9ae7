#pragma once

/// The SOP class UIDs of the X-ray instances that the plug-in reads as cone-beam data.
namespace Ostrelan::CT::XraySopClasses
{
	inline constexpr const char* kXrayAngiographic = "1.2.840.10008.5.1.4.1.1.12.1";
	inline constexpr const char* kDigitalXrayForPresentation = "1.2.840.10008.5.1.4.1.1.1.1";
	inline constexpr const char* kDigitalXrayForProcessing = "1.2.840.10008.5.1.4.1.1.1.1.1";
	inline constexpr const char* kIntraOralForPresentation = "1.2.840.10008.5.1.4.1.1.1.3";
	inline constexpr const char* kIntraOralForProcessing = "1.2.840.10008.5.1.4.1.1.1.3.1";
	inline constexpr const char* kRadiofluoroscopic = "1.2.840.10008.5.1.4.1.1.12.2";
	inline constexpr const char* kEnhancedXrayAngiographic = "1.2.840.10008.5.1.4.1.1.12.1.1";
	inline constexpr const char* kRawData = "1.2.840.10008.5.1.4.1.1.66";
}
