#pragma once

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/ml/Exceptions.h"
#include "host/ml/Factory.h"
#include "host/ml/Operation.h"

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

namespace Ostrelan::CT
{
	/// The readable name of a type as the platform's type information reports it ("Ostrelan::CT::X").
	std::string demangledTypeName(const std::type_info& type);

	/// Creates a default operation of class T and, when properties are given, configures it.
	///
	/// A configuration that answers false ("Failed to configure operation with the given properties.")
	/// or raises an `OperationException` (its text) is logged at level 4 under the class's type name and
	/// yields no operation. Other exceptions, a `ParamException` among them, pass to the caller; the
	/// half-made operation is destroyed on every failing path.
	template <typename T>
	std::unique_ptr<T> createOperation(std::optional<const Properties> properties)
	{
		auto operation = std::make_unique<T>();
		if (!properties)
			return operation;
		std::string error;
		try
		{
			if (!operation->configure(*properties))
				error = "Failed to configure operation with the given properties.";
		}
		catch (const ML::OperationException& e)
		{
			error = e.what();
		}
		if (error.empty())
			return operation;
		LOG_ERROR(demangledTypeName(typeid(T)), error);
		return nullptr;
	}

	/// Registers class T under the name with its creation function.
	template <typename T>
	void registerMlOperation(ML::OperationFactory& factory, const std::string& name)
	{
		factory.registerType<T>(name, &createOperation<T>);
	}

	/// One row of the plug-in's operation table: the registered name and the function that registers its
	/// class, or null while the class is not part of the plug-in yet.
	struct MlOperationRow
	{
		const char* name;
		void (*registerWith)(ML::OperationFactory& factory, const std::string& name);
	};

	/// The plug-in's machine-learning operations, in registration order.
	const std::vector<MlOperationRow>& mlOperationTable();

	/// Registers every available row of the table with the given factory, in table order.
	void registerMlOperations(ML::OperationFactory& factory);
	/// The same with the host's process-wide operation factory.
	void registerMlOperations();
}
