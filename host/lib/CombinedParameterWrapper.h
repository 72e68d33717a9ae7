#pragma once

#include "host/core/Parameter.h"
#include "host/lib/ParameterWrapperBase.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Ostrelan
{
	/// A wrapper made of child wrappers: its values are the children's values concatenated in the order
	/// they were added. Parameters are wrapped with their key as label: a double as one value, a 2- or
	/// 3-vector per component (VectorParameterWrapper), a 4×4 matrix as 6 pose numbers
	/// (MatrixParameterWrapper).
	class CombinedParameterWrapper : public ParameterWrapperBase
	{
	public:
		CombinedParameterWrapper() = default;
		/// Clones the children; the copy wraps the same settings.
		CombinedParameterWrapper(const CombinedParameterWrapper& other);
		CombinedParameterWrapper& operator=(const CombinedParameterWrapper& other);
		CombinedParameterWrapper(CombinedParameterWrapper&&) noexcept = default;
		CombinedParameterWrapper& operator=(CombinedParameterWrapper&&) noexcept = default;
		~CombinedParameterWrapper() override;

		void addParamWrapper(Parameter<double>& parameter);
		void addParamWrapper(Parameter<Eigen::Vector2d>& parameter);
		void addParamWrapper(Parameter<Eigen::Vector3d>& parameter);
		void addParamWrapper(Parameter<Eigen::Matrix4d>& parameter);
		/// Adds a copy (clone) of the wrapper as one child.
		void addParamWrapper(const ParameterWrapperBase& wrapper);

		int numChildren() const { return int(m_children.size()); }
		const ParameterWrapperBase& child(int i) const { return *m_children[size_t(i)]; }

		int dim() const override;
		void deserialize(const double* x) override;
		void serialize(double* x) const override;
		std::string name(int i) const override;
		std::unique_ptr<ParameterWrapperBase> clone() const override;

	private:
		std::vector<std::unique_ptr<ParameterWrapperBase>> m_children;
	};
}
