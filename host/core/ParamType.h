#pragma once

namespace Ostrelan::PropertiesDetail
{
	/// Type codes that a parameter may record beside its value (`Properties::setParamType`), so that a
	/// generic settings panel knows how to offer it. 0 means "no type" and is never written.
	/// The enumerator names carry a prefix because X11 headers define macros named None and Bool.
	enum ParamType : int
	{
		TypeNone = 0,
		TypeBool = 2,
		TypeInt = 3,
		TypeChoice = 8,        ///< an enumeration stored as its integer code, choices in the "values" attribute
		TypeStringChoice = 9,  ///< a text chosen from the "values" attribute
		TypeFilePath = 10      ///< a file or folder path
	};
}
